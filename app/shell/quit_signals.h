#pragma once
// Ends the Qt event loop on SIGTERM and SIGINT, and when another thread asks. The handler only
// writes a byte to a pipe (all it may safely do); a socket notifier on the GUI thread reads it and
// quits the loop. Create one, on the GUI thread, before any other thread exists, and keep it for
// the life of the process. The signals are unblocked on the GUI thread as it is made, so that one
// held back until then (blocked while the process started) is handled at once.

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

namespace shell {

class QuitSignals final : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(std::initializer_list<int> signalNumbers);
    ~QuitSignals() override;

    // Quits the loop as the signals do, from any thread (also a signal handler); nothing before
    // an object exists.
    static void requestQuit();

private:
    void readSignal();

    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace shell
