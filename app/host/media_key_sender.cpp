/*
 * Maps a media key to its X key symbol in one switch, then posts that symbol to the shared
 * injector as a press followed by a release.
 */
#include "app/host/media_key_sender.h"

#include <X11/XF86keysym.h>

namespace host {

MediaKeySender::MediaKeySender(std::shared_ptr<platform::InputInjector> injector)
    : injector_(std::move(injector)) {}

platform::KeySymbol MediaKeySender::keySymbol(kit::MediaKey key) {
    switch (key) {
        case kit::MediaKey::playPause:
            return XF86XK_AudioPlay;
        case kit::MediaKey::next:
            return XF86XK_AudioNext;
        case kit::MediaKey::previous:
            return XF86XK_AudioPrev;
        case kit::MediaKey::volumeUp:
            return XF86XK_AudioRaiseVolume;
        case kit::MediaKey::volumeDown:
            return XF86XK_AudioLowerVolume;
        case kit::MediaKey::mute:
            return XF86XK_AudioMute;
        case kit::MediaKey::brightnessUp:
            return XF86XK_MonBrightnessUp;
        case kit::MediaKey::brightnessDown:
            return XF86XK_MonBrightnessDown;
    }
    // Reached only by a value outside the cases above, such as an integer cast to the enum; it
    // then acts as play/pause.
    return XF86XK_AudioPlay;
}

bool MediaKeySender::send(kit::MediaKey key) const {
    const platform::KeySymbol symbol = keySymbol(key);
    const bool pressed = injector_->pressKey(symbol, true, {});
    // The release goes out even when the press failed, so a key is never left down.
    const bool released = injector_->pressKey(symbol, false, {});
    // Both halves must have been posted: a failed press followed by a successful release still
    // gives false.
    return pressed && released;
}

}  // namespace host
