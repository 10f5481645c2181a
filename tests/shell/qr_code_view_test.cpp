/*
 * Checks the pairing picture as the image that QRCodeView::generate() returns and as the widget
 * draws it. The image is probed pixel by pixel for its module grid; the widget is shown, given a
 * turn of the event loop and then grabbed. One grab goes through the external zbarimg program to
 * show that it decodes to the link it was made from. The other tests cover hard edges at several
 * sizes and the flat placeholder for a text that fits no code.
 */
#include "app/shell/qr_code_view.h"

#include "kit/pairing.h"
#include "tests/shell/shell_test_harness.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>

using shell::QRCodeView;

namespace {

// Fixed values give the same code on every run. The typographic apostrophe in the name sends
// non-ASCII text through the link's encoding.
std::string pairingLink() {
    kit::PairingPayload payload;
    payload.version = 1;
    payload.pairingVersion = 2;
    payload.macPublicKey = kit::Bytes(32, 0xA7);
    payload.deviceName = "Ada’s Workstation";
    payload.rendezvousToken = kit::Bytes(16, 0x3C);
    payload.sas = "402917";
    return payload.urlString();
}

// Whether every pixel of the image is pure black or pure white.
bool onlyBlackAndWhite(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The mask drops the alpha byte, leaving 0 for black and 0xffffff for white. A single
            // grey pixel, as smoothing leaves along an edge, is enough to fail.
            const QRgb pixel = image.pixel(x, y) & 0xffffff;
            if (pixel != 0 && pixel != 0xffffff) return false;
        }
    return true;
}

TEST(QRCodeView, APairingLinkBecomesACodeOf10PixelModules) {
    const auto image = QRCodeView::generate(pairingLink());
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width(), image->height());
    ASSERT_EQ(image->width() % 10, 0);
    const int modules = image->width() / 10 - 2 * QRCodeView::quietZoneModules;
    // A QR code of version v has 17 + 4v modules a side, 21 for version 1 and 25 for version 2, so
    // the side less 17 must divide by 4.
    EXPECT_EQ((modules - 17) % 4, 0) << modules << " modules is no QR version";
    // Each module is one uniform 10 × 10 square.
    for (int my = 0; my < image->height() / 10; ++my)
        for (int mx = 0; mx < image->width() / 10; ++mx) {
            // The module's top-left pixel is the measure for all 100 pixels of its square.
            const QRgb first = image->pixel(mx * 10, my * 10);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 10; ++x) ASSERT_EQ(image->pixel(mx * 10 + x, my * 10 + y), first);
        }
    // The top-left finder pattern: a dark 7 × 7 ring inside the quiet zone.
    const int q = QRCodeView::quietZoneModules * 10;
    // Half a module past the corner of the quiet zone is the middle of the code's first module;
    // half a module before it is still inside the zone.
    EXPECT_EQ(image->pixel(q + 5, q + 5) & 0xffffff, 0u);
    EXPECT_EQ(image->pixel(q - 5, q - 5) & 0xffffff, 0xffffffu);
    EXPECT_TRUE(onlyBlackAndWhite(*image));
}

TEST(QRCodeView, AGrabOfTheViewScansBackToTheLink) {
    if (!test_support::haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const std::string link = pairingLink();
    QRCodeView view(link);
    view.setFixedSize(180, 180);
    EXPECT_EQ(view.accessibleName().toStdString(), "Pairing QR code");
    view.show();
    shell_test::processEvents();
    const QImage grab = view.grab().toImage();
    EXPECT_TRUE(onlyBlackAndWhite(grab));  // scaled without smoothing
    test_support::TempDir folder;
    // The path is handed to sh as $0 and not pasted into the command, so it needs no escaping.
    const auto file = (folder.path() / "code.png").string();
    ASSERT_TRUE(grab.save(QString::fromStdString(file)));
    // zbarimg's own complaints (no D-Bus) go to standard error; the decoded text is all it prints.
    const auto scanned =
        test_support::runProcess({"sh", "-c", "exec zbarimg --raw -q \"$0\" 2>/dev/null", file});
    EXPECT_EQ(scanned.exitCode, 0) << scanned.output;
    // zbarimg ends each decoded symbol with a newline, so equality also means that exactly one
    // symbol was found.
    EXPECT_EQ(scanned.output, link + "\n");
}

TEST(QRCodeView, AnySizeKeepsHardModuleEdges) {
    // Scaling to such sizes need not give whole pixels per module; a view that smoothed would
    // leave grey at the edges.
    for (const int side : {57, 90, 333}) {
        QRCodeView view(pairingLink());
        view.setFixedSize(side, side);
        view.show();
        shell_test::processEvents();
        EXPECT_TRUE(onlyBlackAndWhite(view.grab().toImage())) << side;
    }
}

TEST(QRCodeView, ATextTooLongForAnyCodeShowsThePlaceholder) {
    // Even the largest QR code holds at most 7089 digits, and fewer letters, so 8000 characters
    // never fit.
    const std::string tooLong(8000, 'x');
    EXPECT_FALSE(QRCodeView::generate(tooLong).has_value());
    QRCodeView view(tooLong);
    view.setFixedSize(180, 180);
    view.show();
    shell_test::processEvents();
    const QImage grab = view.grab().toImage();
    const QRgb fill = grab.pixel(0, 0);
    // The centre and two more corners must match the first pixel: the fill is flat and reaches the
    // edges.
    for (const QPoint point : {QPoint(90, 90), QPoint(179, 179), QPoint(0, 179)})
        EXPECT_EQ(grab.pixel(point), fill);
    // The secondary colour at 0.2 opacity over the window background.
    const QColor background = view.palette().color(QPalette::Window);
    const QColor secondary = view.palette().color(QPalette::PlaceholderText);
    // The palette colour may itself be translucent, so its alpha multiplies the 0.2. With alpha
    // 0.5 the weight is 0.1, and black over a background of 240 gives 216.
    const double weight = 0.2 * secondary.alphaF();
    const auto blend = [weight](int over, int under) { return qRound(weight * over + (1 - weight) * under); };
    // The tolerance of 2 leaves room for rounding while blending.
    EXPECT_NEAR(qRed(fill), blend(secondary.red(), background.red()), 2);
    EXPECT_NEAR(qGreen(fill), blend(secondary.green(), background.green()), 2);
    EXPECT_NEAR(qBlue(fill), blend(secondary.blue(), background.blue()), 2);
    EXPECT_EQ(view.accessibleName().toStdString(), "Pairing QR code");
}

}  // namespace
