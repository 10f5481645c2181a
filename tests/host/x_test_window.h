#pragma once
// A window on a test X display that takes the keyboard focus and records the pointer, button and
// key events it receives, with the text each key press types. Like a toolkit's window it answers
// pings (_NET_WM_PING) when it reads them; Behaviour makes it a window that takes no pings (as
// xterm), one that takes them and never answers (a hung one), or one that stops reading for a
// while now and then (a busy one). Header-only, for tests and benchmarks that check what reached
// the display. One thread uses it at a time.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// How a test window treats pings and how promptly it reads.
struct XTestWindowBehaviour {
    enum class Pings { answered, notTaken, neverAnswered } pings = Pings::answered;
    // Stops reading for `stall` after every `stallEvery` key presses read (0: never).
    std::size_t stallEvery = 0;
    std::chrono::milliseconds stall{0};
};

class XTestWindow {
public:
    struct Seen {
        int type = 0;        // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
        int x = 0, y = 0;    // pointer position on the root window
        unsigned state = 0;  // modifier and button mask before the event
        unsigned button = 0;
        KeySym keysym = NoSymbol;  // the key's first symbol
        KeySym levelSymbol = NoSymbol;  // the symbol of the level the event's modifiers reach
        std::string text;  // what a key press types, UTF-8
        std::chrono::steady_clock::time_point arrived;
    };

    using Behaviour = XTestWindowBehaviour;

    XTestWindow(const std::string& displayName, int x, int y, int width, int height, Behaviour behaviour = {})
        : behaviour_(behaviour) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        connection_ = XOpenDisplay(displayName.c_str());
        if (!connection_) throw std::runtime_error("cannot open " + displayName);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                PointerMotionMask | StructureNotifyMask;
        window_ =
            XCreateWindow(connection_, DefaultRootWindow(connection_), x, y, width, height, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        wmProtocols_ = XInternAtom(connection_, "WM_PROTOCOLS", False);
        wmPing_ = XInternAtom(connection_, "_NET_WM_PING", False);
        // Without pings, a window still names the protocols it takes, as xterm does.
        Atom protocols = behaviour_.pings == Behaviour::Pings::notTaken
                             ? XInternAtom(connection_, "WM_DELETE_WINDOW", False)
                             : wmPing_;
        XSetWMProtocols(connection_, window_, &protocols, 1);
        XMapRaised(connection_, window_);
        XEvent event;
        do XWindowEvent(connection_, window_, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSetInputFocus(connection_, window_, RevertToPointerRoot, CurrentTime);
        if ((im_ = XOpenIM(connection_, nullptr, nullptr, nullptr)))
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                            XNFocusWindow, window_, nullptr);
        // Xlib reads the keyboard's description at a connection's first key lookup and only then
        // asks to hear of its changes: a change another client makes in between is never heard
        // of. This window reads it when it starts, before anything is typed into it.
        XkbKeycodeToKeysym(connection_, 8, 0, 0);
        XSync(connection_, False);
    }

    ~XTestWindow() {
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        XDestroyWindow(connection_, window_);
        XCloseDisplay(connection_);
    }

    Display* connection() const { return connection_; }
    Window window() const { return window_; }

    // Reads events until `done` holds for what was seen, or `ceiling` has passed.
    bool waitFor(const std::function<bool(const std::vector<Seen>&)>& done,
                 std::chrono::milliseconds ceiling = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + ceiling;
        for (;;) {
            read();
            if (done(seen_)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Reads what has arrived so far, without waiting.
    void read() {
        while (XPending(connection_) > 0) {
            XEvent event;
            XNextEvent(connection_, &event);
            if (XFilterEvent(&event, None)) continue;
            record(event);
        }
    }

    // The events of one type seen so far.
    std::vector<Seen> of(int type) const {
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if (s.type == type) out.push_back(s);
        return out;
    }
    const std::vector<Seen>& seen() const { return seen_; }
    void clear() {
        read();
        seen_.clear();
    }
    // Everything the key presses so far typed.
    std::string typed() const {
        std::string text;
        for (const auto& s : seen_)
            if (s.type == KeyPress) text += s.text;
        return text;
    }

private:
    void record(XEvent& event) {
        Seen s;
        s.type = event.type;
        s.arrived = std::chrono::steady_clock::now();
        switch (event.type) {
            case KeyPress:
            case KeyRelease: {
                s.x = event.xkey.x_root;
                s.y = event.xkey.y_root;
                s.state = event.xkey.state;
                char buffer[64];
                KeySym keysym = NoSymbol;
                int length = 0;
                if (event.type == KeyPress && ic_) {
                    Status status;
                    length = Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &keysym, &status);
                    if (status != XLookupChars && status != XLookupBoth) length = 0;
                } else {
                    length = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
                }
                s.keysym = XLookupKeysym(&event.xkey, 0);
                s.levelSymbol = keysym;
                if (event.type == KeyPress) s.text.assign(buffer, length > 0 ? length : 0);
                if (event.type == KeyPress && behaviour_.stallEvery && ++keyPresses_ % behaviour_.stallEvery == 0)
                    std::this_thread::sleep_for(behaviour_.stall);
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                s.x = event.xbutton.x_root;
                s.y = event.xbutton.y_root;
                s.state = event.xbutton.state;
                s.button = event.xbutton.button;
                break;
            case MotionNotify:
                s.x = event.xmotion.x_root;
                s.y = event.xmotion.y_root;
                s.state = event.xmotion.state;
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                return;
            case ClientMessage:
                if (event.xclient.message_type == wmProtocols_ &&
                    static_cast<Atom>(event.xclient.data.l[0]) == wmPing_ &&
                    behaviour_.pings == Behaviour::Pings::answered) {
                    // The answer goes to the root window, as window managers expect it.
                    XEvent pong = event;
                    pong.xclient.window = DefaultRootWindow(connection_);
                    XSendEvent(connection_, pong.xclient.window, False,
                               SubstructureNotifyMask | SubstructureRedirectMask, &pong);
                    XFlush(connection_);
                }
                return;
            default:
                return;
        }
        seen_.push_back(std::move(s));
    }

    Behaviour behaviour_;
    std::size_t keyPresses_ = 0;
    Display* connection_ = nullptr;
    Window window_ = 0;
    Atom wmProtocols_ = None, wmPing_ = None;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::vector<Seen> seen_;
};

}  // namespace test_support
