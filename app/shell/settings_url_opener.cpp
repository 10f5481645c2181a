/*
 * Parses the URL strictly, so a malformed one is refused rather than repaired, and then judges it
 * by scheme alone; host and path are not looked at.
 */
#include "app/shell/settings_url_opener.h"

#include "platform/log.h"

#include <QDesktopServices>
#include <QUrl>

namespace shell {

bool openSettingsURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        platform::Logger("shell").info("no settings page to open for " + url);
        return false;
    }
    QDesktopServices::openUrl(parsed);
    return true;
}

}  // namespace shell
