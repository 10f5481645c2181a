#pragma once
// What a session does with the phone's pointer, scroll, keyboard and text input: injects each
// frame that passed the session's input bucket, and at the session's end stops and releases
// whatever the phone still holds. One per session; handle() is called from the session's input
// strand (host::SessionInput), one frame at a time in arrival order, stop() from any thread when
// the session ends, and releaseAll() on the input strand once after that and whenever the phone
// has fallen silent. Implementations guard their own state.
// Real implementation: host::InjectingInputTranslator; test double: host::FakeInputTranslator.

#include "kit/input_frame.h"

#include <functional>
#include <memory>

namespace host {

// The key the phone's Command modifier (⌘) stands for. On Linux, copy, paste, undo, select all
// and Ctrl-click are made with Control, so that is the default; Super keeps the key's position.
enum class CommandKey { control, super };

class InputTranslator {
public:
    virtual ~InputTranslator() = default;
    // Performs one input frame. Never fails and never blocks on the phone; failures to inject
    // are logged by the implementation.
    virtual void handle(const kit::InputFrame& frame) = 0;
    // Ends the session's input for good, at once: a text being typed stops between two
    // characters, and frames handled afterwards post nothing.
    virtual void stop() = 0;
    // Forgets the held modifiers and releases the left button if the phone left it down. Frames
    // handled afterwards go on as usual.
    virtual void releaseAll() = 0;
    // Gives the keyboard back what typing borrowed from it (keys bound to characters the layout
    // lacks). Called once after releaseAll() on the input strand; may wait a few seconds.
    virtual void giveBackKeys() {}
};

// Makes the translator of a newly established session.
using InputTranslatorFactory = std::function<std::shared_ptr<InputTranslator>()>;

}  // namespace host
