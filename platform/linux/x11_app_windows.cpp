#include "platform/linux/x11_app_windows.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"
#include "platform/unicode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace platform {

namespace {

// One connection for one question, its protocol errors counted (a window may vanish while it
// is being read) instead of ending the process.
class Session {
public:
    explicit Session(const std::string& name) {
        x = openX11Display(name);
        if (!x) return;
        errors_ = std::make_unique<X11ErrorWatch>(x);
        root = DefaultRootWindow(x);
    }
    ~Session() {
        if (!x) return;
        errors_.reset();
        XCloseDisplay(x);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whether a request failed since the last call.
    bool failed() { return errors_->takeErrors() > 0 || errors_->lost(); }

    Atom atom(const char* name) { return XInternAtom(x, name, False); }

    // A property of 32-bit items of `type` (XA_WINDOW, XA_CARDINAL, XA_ATOM).
    std::vector<unsigned long> items(Window window, const char* property, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(x, window, atom(property), 0, 1 << 16, False, type, &actualType, &format,
                               &count, &after, &data) == Success &&
            !failed() && actualType == type && format == 32 && data) {
            auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib widens 32-bit items to long
            out.assign(values, values + count);
        }
        if (data) XFree(data);
        return out;
    }

    // A text property (8-bit items of any type).
    std::string text(Window window, const char* property) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(x, window, atom(property), 0, 1024, False, AnyPropertyType, &actualType,
                               &format, &count, &after, &data) == Success &&
            !failed() && format == 8 && data)
            out.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return out;
    }

    Display* x = nullptr;
    Window root = 0;

private:
    std::unique_ptr<X11ErrorWatch> errors_;
};

// The window manager's check window names itself when a manager that follows EWMH runs.
bool haveWindowManager(Session& s) {
    auto check = s.items(s.root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty() || !check[0]) return false;
    auto self = s.items(check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !self.empty() && self[0] == check[0];
}

// The process that made `window`: asked of the server, else the window's own word.
std::optional<pid_t> processOf(Session& s, Window window) {
    int eventBase = 0, errorBase = 0;
    if (XResQueryExtension(s.x, &eventBase, &errorBase)) {
        XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        std::optional<pid_t> pid;
        if (XResQueryClientIds(s.x, 1, &spec, &count, &ids) == Success && !s.failed()) {
            for (long i = 0; i < count; ++i) {
                pid_t p = XResGetClientPid(&ids[i]);
                if (p > 0) pid = p;
            }
        }
        if (ids) XResClientIdsDestroy(count, ids);
        if (pid) return pid;
    }
    auto own = s.items(window, "_NET_WM_PID", XA_CARDINAL);
    if (!own.empty() && own[0] > 0 && own[0] <= 0x7fffffff) return static_cast<pid_t>(own[0]);
    return std::nullopt;
}

// A process name is whatever bytes its program file was called by: read lossily.
std::string processName(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(file, comm);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
    return fromUtf8Lossy(comm);
}

// WM_CLASS is Latin-1 by the window manager conventions, though many clients write UTF-8 there:
// UTF-8 is kept, anything else read as Latin-1.
std::string windowClassText(const char* bytes) {
    const std::string_view text(bytes);
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    for (unsigned char byte : text) appendUtf8(out, byte);
    return out;
}

// Every name here reaches the model's request, which must be UTF-8.
std::optional<AppInfo> identity(Session& s, Window window, std::optional<pid_t> pid) {
    std::string id = fromUtf8Lossy(s.text(window, "_GTK_APPLICATION_ID"));
    if (id.empty()) id = fromUtf8Lossy(s.text(window, "_KDE_NET_WM_DESKTOP_FILE"));
    std::string windowClass;
    XClassHint hint{};
    if (XGetClassHint(s.x, window, &hint) && !s.failed() && hint.res_class)
        windowClass = windowClassText(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    const std::string process = pid ? processName(*pid) : std::string();
    std::optional<AppInfo> app;
    if (!id.empty())
        app = AppInfo{id, !windowClass.empty() ? windowClass : !process.empty() ? process : id};
    else if (!windowClass.empty())
        app = AppInfo{windowClass, windowClass};
    else if (!process.empty())
        app = AppInfo{"process:" + process, process};
    if (app) app->window = window;
    return app;
}

// The property that carries a window's mark: 32 lower-case hexadecimal digits of random bits.
constexpr char kWindowMark[] = "_VELMORA_WINDOW_MARK";
constexpr std::size_t kMarkBytes = 16;  // 128 bits: no two windows ever draw the same mark

std::string newMark() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) return {};
    std::array<unsigned char, kMarkBytes> bits{};
    randombytes_buf(bits.data(), bits.size());
    std::string mark(kMarkBytes * 2, '\0');
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bits.size(); ++i) {
        mark[2 * i] = kDigits[bits[i] >> 4];
        mark[2 * i + 1] = kDigits[bits[i] & 0xf];
    }
    return mark;
}

bool isMark(std::string_view text) {
    return text.size() == kMarkBytes * 2 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The app with its window's mark, put there unless the window has one. The server is held from
// the look to the write, so that a process marking the same window meanwhile cannot give it a
// second mark. A property that cannot be read or written, or that holds something other than a
// mark, leaves the app without one: its window's life cannot be told.
std::optional<AppInfo> marked(Session& s, std::optional<AppInfo> app) {
    if (!app || !app->window) return app;
    const Window window = static_cast<Window>(app->window);
    const Atom property = s.atom(kWindowMark);
    XGrabServer(s.x);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(s.x, window, property, 0, kMarkBytes, False, AnyPropertyType, &actualType,
                                         &format, &count, &after, &data) == Success &&
                      !s.failed();
    std::string found;
    if (read && actualType == XA_STRING && format == 8 && after == 0 && data)
        found.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    std::string mark;
    bool made = false;
    if (read && actualType == None) {
        mark = newMark();
        if (!mark.empty()) {
            XChangeProperty(s.x, window, property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(mark.data()), static_cast<int>(mark.size()));
            made = true;
        }
    } else if (read && isMark(found)) {
        mark = std::move(found);
    }
    XUngrabServer(s.x);
    XSync(s.x, False);
    if (s.failed()) return app;  // the window went while it was marked
    app->mark = std::move(mark);
    app->newlyMarked = made && !app->mark.empty();
    return app;
}

// The child of the root window that holds `window` (its frame under a window manager).
Window topLevel(Session& s, Window window) {
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(s.x, window, &root, &parent, &children, &count) || s.failed()) return window;
        if (children) XFree(children);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
    return window;
}

bool hasAtom(const std::vector<unsigned long>& list, Atom atom) {
    return std::find(list.begin(), list.end(), atom) != list.end();
}

// The window under the pointer that holds an application's name: the deepest window there, or
// the nearest window above it that names one (the client window inside a manager's frame), else
// the root window's child that holds it. None over the bare root window.
Window pointerWindow(Session& s) {
    std::vector<Window> path;  // from the root's child down
    Window at = s.root;
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(s.x, at, &root, &child, &rootX, &rootY, &x, &y, &mask) || s.failed()) break;
        if (child == None) break;
        path.push_back(child);
        at = child;
    }
    for (auto window = path.rbegin(); window != path.rend(); ++window)
        if (identity(s, *window, std::nullopt)) return *window;
    return path.empty() ? Window(None) : path.front();
}

std::optional<AppInfo> frontmostOf(Session& s) {
    int revert = 0;
    Window focus = None;
    XGetInputFocus(s.x, &focus, &revert);
    if (s.failed() || focus == None) return std::nullopt;  // keys go nowhere
    // With the focus at PointerRoot (or on the root window itself, as no window manager leaves
    // it) X sends the keys to the window under the pointer, whatever a manager calls active.
    if (focus == PointerRoot || focus == s.root) {
        const Window window = pointerWindow(s);
        if (window == None) return std::nullopt;
        return marked(s, identity(s, window, processOf(s, window)));
    }
    Window window = 0;
    if (haveWindowManager(s)) {
        auto active = s.items(s.root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (!active.empty()) window = active[0];
    }
    if (!window) {
        window = focus;
        // The focus may sit on an inner window: the app's properties are on a window above it.
        for (int depth = 0; depth < 64 && window != s.root; ++depth) {
            if (identity(s, window, std::nullopt) || processOf(s, window)) break;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(s.x, window, &root, &parent, &children, &count) || s.failed())
                return std::nullopt;
            if (children) XFree(children);
            if (parent == 0 || parent == root) break;
            window = parent;
        }
    }
    if (!window || window == s.root) return std::nullopt;
    return marked(s, identity(s, window, processOf(s, window)));
}

}  // namespace

X11AppWindows::X11AppWindows(std::string displayName) : displayName_(std::move(displayName)) {}

std::optional<AppInfo> X11AppWindows::frontmost() {
    Session s(displayName_);
    if (!s.x) return std::nullopt;
    return frontmostOf(s);
}

std::optional<AppInfo> X11AppWindows::appAt(double px, double py) {
    Session s(displayName_);
    if (!s.x) return std::nullopt;

    std::vector<Window> topFirst;
    if (haveWindowManager(s)) {
        for (unsigned long w : s.items(s.root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) topFirst.push_back(w);
    } else {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(s.x, s.root, &root, &parent, &children, &count) && !s.failed() && children)
            topFirst.assign(children, children + count);
        if (children) XFree(children);
    }
    std::reverse(topFirst.begin(), topFirst.end());  // both lists run bottom to top
    if (topFirst.empty()) return std::nullopt;

    const auto displays = listX11Displays(s.x);
    std::optional<DisplayInfo> primary;
    for (const auto& d : displays)
        if (d.primary) primary = d;
    if (!primary && !displays.empty()) primary = displays.front();

    const pid_t self = getpid();
    const Atom desktopType = s.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    const Atom above = s.atom("_NET_WM_STATE_ABOVE");
    std::optional<std::pair<Window, pid_t>> fallback;
    for (Window window : topFirst) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(s.x, window, &attributes) || s.failed()) continue;
        if (attributes.map_state != IsViewable) continue;
        const auto pid = processOf(s, window);
        if (!pid || *pid == self) continue;
        const Window frame = topLevel(s, window);
        auto opacity = s.items(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
        if (opacity.empty() && frame != window)
            opacity = s.items(frame, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
        if (!opacity.empty() && (opacity[0] & 0xffffffffUL) == 0) continue;

        XWindowAttributes bounds{};
        if (!XGetWindowAttributes(s.x, frame, &bounds) || s.failed()) continue;
        int left = 0, top = 0;
        Window child = 0;
        if (!XTranslateCoordinates(s.x, frame, s.root, 0, 0, &left, &top, &child) || s.failed()) continue;
        if (px < left || py < top || px >= left + bounds.width || py >= top + bounds.height) continue;
        if (hasAtom(s.items(window, "_NET_WM_WINDOW_TYPE", XA_ATOM), desktopType)) continue;

        const bool overlay = bounds.override_redirect || attributes.override_redirect ||
                             hasAtom(s.items(window, "_NET_WM_STATE", XA_ATOM), above);
        if (overlay && primary && left <= primary->x && top <= primary->y &&
            left + bounds.width >= primary->x + primary->width &&
            top + bounds.height >= primary->y + primary->height) {
            if (!fallback) fallback = std::pair{window, *pid};
            continue;
        }
        if (auto app = identity(s, window, pid)) return marked(s, std::move(app));
    }
    if (fallback) return marked(s, identity(s, fallback->first, fallback->second));
    return std::nullopt;
}

}  // namespace platform
