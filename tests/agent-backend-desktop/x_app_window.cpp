// A window of its own process for tests of the window search:
//   x_app_window DISPLAY X Y WIDTH HEIGHT [--class CLASS] [--app-id ID] [--transparent]
//                [--desktop] [--above] [--override] [--focus] [--keys PATH]
//                [--grid COLUMNSxROWS] [--for SECONDS]
// Prints "ready" once the window is mapped, then stays until its standard input closes (or a
// minute has passed, or the SECONDS given). With --grid the area holds that many windows side by
// side instead (of the class given, without a window manager), all from one connection. With
// --keys it appends every key pressed in it to PATH: the text the key types ("\n" for Return),
// or "<" and the key's name ">" for a key that types none (Shift_L, say).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    Display* x = XOpenDisplay(argv[1]);
    if (!x) return 3;
    const int left = std::atoi(argv[2]), top = std::atoi(argv[3]);
    const unsigned width = std::atoi(argv[4]), height = std::atoi(argv[5]);
    std::string windowClass, appId, keysPath;
    bool transparent = false, desktop = false, above = false, override = false, focus = false;
    int columns = 0, rows = 0, stay = 60;
    for (int i = 6; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--class" && i + 1 < argc)
            windowClass = argv[++i];
        else if (arg == "--app-id" && i + 1 < argc)
            appId = argv[++i];
        else if (arg == "--transparent")
            transparent = true;
        else if (arg == "--desktop")
            desktop = true;
        else if (arg == "--above")
            above = true;
        else if (arg == "--override")
            override = true;
        else if (arg == "--focus")
            focus = true;
        else if (arg == "--keys" && i + 1 < argc)
            keysPath = argv[++i];
        else if (arg == "--grid" && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &columns, &rows);
        else if (arg == "--for" && i + 1 < argc)
            stay = std::atoi(argv[++i]);
    }
    if (columns > 0 && rows > 0) {
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                const unsigned w = width / columns, h = height / rows;
                const Window cell = XCreateSimpleWindow(x, DefaultRootWindow(x), left + column * static_cast<int>(w),
                                                        top + row * static_cast<int>(h), w, h, 0, 0,
                                                        WhitePixel(x, DefaultScreen(x)));
                if (!windowClass.empty()) {
                    XClassHint hint{windowClass.data(), windowClass.data()};
                    XSetClassHint(x, cell, &hint);
                }
                XMapWindow(x, cell);
            }
        }
        XSync(x, False);
        std::printf("ready\n");
        std::fflush(stdout);
        pollfd watched{0, POLLIN, 0};
        poll(&watched, 1, stay * 1000);
        XCloseDisplay(x);
        return 0;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = override ? True : False;
    attributes.event_mask = StructureNotifyMask | (keysPath.empty() ? 0 : KeyPressMask);
    attributes.background_pixel = WhitePixel(x, DefaultScreen(x));
    Window w =
        XCreateWindow(x, DefaultRootWindow(x), left, top, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = left;
    hints.y = top;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(x, w, &hints);
    if (!windowClass.empty()) {
        XClassHint hint{windowClass.data(), windowClass.data()};
        XSetClassHint(x, w, &hint);
    }
    if (!appId.empty())
        XChangeProperty(x, w, XInternAtom(x, "_GTK_APPLICATION_ID", False),
                        XInternAtom(x, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(appId.data()), static_cast<int>(appId.size()));
    if (transparent) {
        unsigned long zero = 0;
        XChangeProperty(x, w, XInternAtom(x, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
    }
    if (desktop) {
        Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        XChangeProperty(x, w, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
    }
    if (above) {
        Atom state = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(x, w, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&state), 1);
    }
    // A window manager that is still starting may miss the first request: ask again until the
    // window is mapped.
    bool mapped = false;
    for (int attempt = 0; attempt < 20 && !mapped; ++attempt) {
        XMapRaised(x, w);
        XFlush(x);
        for (int waited = 0; waited < 50 && !mapped; ++waited) {
            XEvent event;
            while (!mapped && XCheckWindowEvent(x, w, StructureNotifyMask, &event))
                mapped = event.type == MapNotify;
            if (!mapped) {
                pollfd connection{ConnectionNumber(x), POLLIN, 0};
                poll(&connection, 1, 20);
            }
        }
    }
    if (!mapped) return 4;
    if (focus) XSetInputFocus(x, w, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    std::printf("ready\n");
    std::fflush(stdout);
    // Until the test closes our standard input, or a minute at most (keys are recorded as they
    // come meanwhile).
    std::FILE* keys = keysPath.empty() ? nullptr : std::fopen(keysPath.c_str(), "a");
    for (int waited = 0; waited < stay * 1000;) {
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type != KeyPress || !keys) continue;
            char text[32];
            KeySym symbol = NoSymbol;
            const int length = XLookupString(&event.xkey, text, sizeof text, &symbol, nullptr);
            if (symbol == XK_Return)
                std::fputs("\n", keys);
            else if (length > 0)
                std::fwrite(text, 1, static_cast<size_t>(length), keys);
            else
                std::fprintf(keys, "<%s>", XKeysymToString(symbol) ? XKeysymToString(symbol) : "?");
            std::fflush(keys);
        }
        pollfd watched[2] = {{0, POLLIN, 0}, {ConnectionNumber(x), POLLIN, 0}};
        if (poll(watched, 2, 100) > 0 && watched[0].revents) break;
        waited += 100;
    }
    if (keys) std::fclose(keys);
    XCloseDisplay(x);
    return 0;
}
