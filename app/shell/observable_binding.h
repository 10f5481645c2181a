#pragma once
// Binds a host Observable to a widget: `apply` runs at once with the current value and again on
// every change, for as long as `receiver` exists (the observer holds a QPointer; once the widget
// is gone the observer does nothing). GUI thread only, like the Observable itself.

#include "app/host/observable.h"

#include <QObject>
#include <QPointer>

#include <utility>

namespace shell {

template <typename T, typename Apply>
void bindObservable(host::Observable<T>& value, QObject* receiver, Apply apply) {
    apply(value.get());
    value.observe([guard = QPointer<QObject>(receiver), apply = std::move(apply)](const T& current) {
        if (guard) apply(current);
    });
}

}  // namespace shell
