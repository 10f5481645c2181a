#pragma once
// The clipboard as the host model uses it, on QClipboard: the pairing link goes there as plain
// text marked secret for password and clipboard managers ("x-kde-passwordManagerHint: secret",
// and the "org.nspasteboard" concealed and transient markers). The change count counts the
// clipboard's change signals, our own writes included. GUI thread only.

#include "platform/pasteboard.h"

#include <memory>

class QObject;

namespace shell {

class QtPasteboard final : public platform::Pasteboard {
public:
    QtPasteboard();
    ~QtPasteboard() override;

    void writeConcealedText(const std::string& text) override;
    void clear() override;
    long changeCount() const override { return changeCount_; }

private:
    std::unique_ptr<QObject> context_;  // keeps the signal connection for our lifetime
    long changeCount_ = 0;
};

}  // namespace shell
