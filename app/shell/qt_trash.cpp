#include "app/shell/qt_trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <stdexcept>

namespace shell {

void QtTrash::moveToTrash(const std::vector<std::filesystem::path>& items) {
    // Whenever Qt 6.4 cannot make the home Trash (the user's data folder is missing or not
    // writable), it moves the item into "files" under the working folder instead of failing: the
    // home Trash is made here first, owner-only as the Trash wants, or nothing is moved.
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString homeTrash = dataHome + QStringLiteral("/Trash");
    const bool existed = QFileInfo(homeTrash).isDir();
    if (dataHome.isEmpty() || !QDir().mkpath(homeTrash)) {
        throw std::runtime_error("there is no Trash: the folder “" + homeTrash.toStdString() +
                                 "” cannot be made.");
    }
    if (!existed)
        QFile::setPermissions(homeTrash,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const auto& item : items) {
        QFile file(QString::fromStdString(item.string()));
        if (file.moveToTrash()) continue;
        const QString reason = file.errorString();
        std::string text = "“" + item.string() + "” could not be moved to the Trash";
        if (!reason.isEmpty() && reason != QStringLiteral("Unknown error"))
            text += " (" + reason.toStdString() + ")";
        throw std::runtime_error(text + ".");
    }
}

}  // namespace shell
