/*
 * Posts tasks through a plain QObject, whose thread decides where they run.
 */
#include "app/shell/qt_main_thread.h"

#include <QMetaObject>
#include <QObject>

namespace shell {

QtMainThread::QtMainThread() : context_(std::make_unique<QObject>()) {}

QtMainThread::~QtMainThread() = default;

void QtMainThread::post(std::function<void()> task) {
    // Queued even when called on that thread, so the task never runs inside post().
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

}  // namespace shell
