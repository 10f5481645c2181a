#pragma once
// The clipboard as the host model uses it for the pairing link: text put there marked so that
// clipboard managers and password managers leave it out of their history, and a change count to
// tell whether anything else was copied since. Main thread only.

#include <string>

namespace platform {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces the contents with `text`, marked concealed and transient
    // ("x-kde-passwordManagerHint: secret" and the "org.nspasteboard" markers).
    virtual void writeConcealedText(const std::string& text) = 0;
    // Empties the clipboard.
    virtual void clear() = 0;
    // A number that changes whenever anything writes to the clipboard.
    virtual long changeCount() const = 0;
};

}  // namespace platform
