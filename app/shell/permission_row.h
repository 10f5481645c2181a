#pragma once
// The view of one permission: a status icon, its name and state, a button that helps switch it
// on, optionally a sentence on what it is for, a warning when it was turned off, and, for Screen
// Recording, the offer to reopen the application once the user has switched it on. It follows
// the monitor's snapshot and screenRecordingRequested. GUI thread only.

#include "app/shell/permission_monitor.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace shell {

// "Accessibility" or "Screen Recording".
QString permissionTitle(Permission permission);
// "On", "Off" or "Turned off by the system".
QString permissionStateText(PermissionStatus status);
// A 16 × 16 status symbol: a green check, a dashed circle, an orange warning triangle.
QPixmap permissionStatusSymbol(PermissionStatus status, const QPalette& palette);

class PermissionRow final : public QWidget {
public:
    // `relaunch` reopens the application (it ends this process); when it throws, the row
    // stays as it was.
    PermissionRow(Permission permission, std::shared_ptr<PermissionMonitor> monitor, bool showsPurpose,
                  std::function<void()> relaunch, QWidget* parent = nullptr);

    Permission permission() const { return permission_; }

private:
    void showState();
    void fixPressed();
    void reopenPressed();

    Permission permission_;
    std::shared_ptr<PermissionMonitor> monitor_;
    bool showsPurpose_;
    std::function<void()> relaunch_;

    QWidget* topLine_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* state_;
    QPushButton* fixButton_;
    QLabel* purpose_;
    QLabel* warning_;
    QWidget* reopenLine_;
    QPushButton* reopenButton_;
};

}  // namespace shell
