#pragma once
// The host's main thread on the Qt event loop: post() queues the task to an object that lives on
// the thread that made this one (the GUI thread). post() may be called from any thread; create
// and destroy the object on the GUI thread. Tasks still queued when it is destroyed are dropped.

#include "app/host/main_thread.h"

#include <memory>

class QObject;

namespace shell {

class QtMainThread final : public host::MainThread {
public:
    QtMainThread();
    ~QtMainThread() override;
    void post(std::function<void()> task) override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace shell
