#pragma once
// Presses the media, volume and brightness keys the phone's tiles carry: each is the XF86 key
// symbol the keyboard's own key produces, pressed and released through the input injector, so
// whatever handles the hardware keys (the desktop's media and volume handling) sees them. Holds
// no state of its own; any thread.

#include "kit/action_frame.h"
#include "platform/input_injection.h"

#include <memory>

namespace host {

class MediaKeySender {
public:
    explicit MediaKeySender(std::shared_ptr<platform::InputInjector> injector);

    // The key symbol of a media key (XF86AudioPlay for playPause, and so on).
    static platform::KeySymbol keySymbol(kit::MediaKey key);

    // Posts the key's press and release; false when they could not be posted (the injector has
    // logged why).
    bool send(kit::MediaKey key) const;

private:
    std::shared_ptr<platform::InputInjector> injector_;
};

}  // namespace host
