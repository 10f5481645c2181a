#pragma once
// The desktop's events on Qt: the application became active (its state turned active) and the
// computer woke (logind's PrepareForSleep(false) on the system bus, when there is one). Linux
// announces no accessibility change, so that handler is never called. GUI thread only.

#include "app/shell/system_events.h"

#include <QObject>

namespace shell {

class QtSystemEvents final : public QObject, public SystemEvents {
    Q_OBJECT

public:
    QtSystemEvents();
    void subscribe(Handlers handlers) override;

private slots:
    void prepareForSleep(bool goingToSleep);

private:
    std::vector<Handlers> subscribers_;
    bool connected_ = false;
};

}  // namespace shell
