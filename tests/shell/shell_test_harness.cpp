/*
 * Holds the picture comparison used by the widget tests and the main() that fixes their
 * surroundings. expectPicture() shows the widget, lets pending events run, saves the grab and then
 * either stores it as the reference or counts the pixels that differ from it. In main() the order
 * matters: Qt reads the environment variables while QApplication is built, and the palette is
 * taken from the style set just before.
 */
#include "tests/shell/shell_test_harness.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>

namespace shell_test {

namespace {

constexpr int kChannelTolerance = 24;  // antialiasing may differ a little between builds
// Counted over the whole picture, whatever its size.
constexpr int kPixelsAllowedOff = 8;

bool updating() {
    // Only the exact value "1" switches updating on. The null check comes first because a
    // std::string cannot be made from a null pointer.
    const char* value = std::getenv("VELMORA_UPDATE_PICTURES");
    return value && std::string(value) == "1";
}

}  // namespace

void processEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Delivers what is still queued, such as events posted by handlers in the pass above.
    QCoreApplication::sendPostedEvents();
}

void expectPicture(QWidget& widget, const std::string& name) {
    widget.show();
    processEvents();
    const QImage actual = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QDir().mkpath(QStringLiteral(VELMORA_SHELL_PICTURE_DIR));
    const QString actualPath =
        QStringLiteral(VELMORA_SHELL_PICTURE_DIR "/") + QString::fromStdString(name) + ".png";
    const QString referencePath =
        QStringLiteral(VELMORA_SHELL_REFERENCE_DIR "/") + QString::fromStdString(name) + ".png";
    // Saved before any check, so the picture is there to look at when the comparison fails.
    actual.save(actualPath);
    if (updating()) {
        QDir().mkpath(QStringLiteral(VELMORA_SHELL_REFERENCE_DIR));
        // ASSERT leaves only this function; the calling test carries on with its next statement.
        ASSERT_TRUE(actual.save(referencePath)) << referencePath.toStdString();
        return;
    }
    QImage reference(referencePath);
    ASSERT_FALSE(reference.isNull()) << "no reference picture " << referencePath.toStdString()
                                     << " (VELMORA_UPDATE_PICTURES=1 writes it)";
    reference = reference.convertToFormat(QImage::Format_ARGB32);
    // The loops below use one pair of coordinates for both images, so the sizes must agree first.
    ASSERT_EQ(reference.size(), actual.size()) << "see " << actualPath.toStdString();
    int off = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb a = actual.pixel(x, y);
            const QRgb b = reference.pixel(x, y);
            // One channel out of range is enough, and a pixel counts once. With a tolerance of 24,
            // 100 against 124 passes and 100 against 125 counts.
            if (std::abs(qRed(a) - qRed(b)) > kChannelTolerance ||
                std::abs(qGreen(a) - qGreen(b)) > kChannelTolerance ||
                std::abs(qBlue(a) - qBlue(b)) > kChannelTolerance ||
                std::abs(qAlpha(a) - qAlpha(b)) > kChannelTolerance)
                ++off;
        }
    }
    EXPECT_LE(off, kPixelsAllowedOff)
        << name << " differs from its reference in " << off << " pixels; see " << actualPath.toStdString();
}

}  // namespace shell_test

int main(int argc, char** argv) {
    // The final 1 overwrites a value from the caller's environment, so a developer's own settings
    // cannot change the pictures.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_FONT_DPI", "96", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    unsetenv("QT_SCALE_FACTOR");
    unsetenv("QT_QPA_PLATFORMTHEME");
    unsetenv("QT_STYLE_OVERRIDE");
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
