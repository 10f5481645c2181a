#include "platform/linux/x11_still_capturer.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {

namespace {

std::string describe(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

// One connection with its errors counted instead of ending the process; closed with the object.
class Connection {
public:
    explicit Connection(const std::string& name) {
        display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        if (!display_) throw CaptureError("Cannot open the X display \"" + describe(name) + "\".");
        errors_ = std::make_unique<X11ErrorWatch>(display_);
    }
    ~Connection() {
        errors_.reset();
        XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    // Whether a request failed or the connection broke since the last call.
    bool failed() { return errors_->takeErrors() > 0 || errors_->lost(); }

private:
    Display* display_ = nullptr;
    std::unique_ptr<X11ErrorWatch> errors_;
};

const char* kRefused = "The X server refused to read the display (has its size changed?).";

void copyRows(const XImage* image, StillImage& out) {
    if (image->bits_per_pixel != 32) throw CaptureError("The X screen does not use 32-bit pixels.");
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<size_t>(out.stride) * out.height);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + static_cast<size_t>(y) * out.stride,
                    image->data + static_cast<size_t>(y) * image->bytes_per_line, out.stride);
}

// The grab through a shared memory segment; false when the server cannot share memory with us
// (a remote or sandboxed server), so the caller grabs the plain way.
bool grabShared(Connection& connection, const DisplayInfo& display, StillImage& out) {
    Display* x = connection.get();
    if (!XShmQueryExtension(x)) return false;
    const int screen = DefaultScreen(x);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(x, DefaultVisual(x, screen), DefaultDepth(x, screen), ZPixmap, nullptr,
                                    &shm, display.width, display.height);
    if (!image) return false;
    struct ImageGuard {
        XImage* image;
        ~ImageGuard() {
            image->data = nullptr;
            XDestroyImage(image);
        }
    } imageGuard{image};
    if (image->bits_per_pixel != 32) throw CaptureError("The X screen does not use 32-bit pixels.");
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    void* address = shmat(shm.shmid, nullptr, 0);
    // Marked for removal at once, so the segment goes away with the last detach even after a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return false;
    shm.shmaddr = image->data = static_cast<char*>(address);
    shm.readOnly = False;
    connection.failed();
    bool attached = XShmAttach(x, &shm);
    XSync(x, False);
    if (connection.failed() || !attached) {
        shmdt(address);
        return false;
    }
    bool grabbed = XShmGetImage(x, DefaultRootWindow(x), image, display.x, display.y, AllPlanes);
    XSync(x, False);
    grabbed = !connection.failed() && grabbed;
    if (grabbed) copyRows(image, out);
    XShmDetach(x, &shm);
    XSync(x, False);
    shmdt(address);
    if (!grabbed) throw CaptureError(kRefused);
    return true;
}

}  // namespace

X11StillCapturer::X11StillCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

std::vector<DisplayInfo> X11StillCapturer::displays() {
    Connection connection(displayName_);
    auto result = listX11Displays(connection.get());
    if (connection.failed()) throw CaptureError("The X server refused to list its monitors.");
    return result;
}

StillImage X11StillCapturer::grab(const DisplayInfo& display) {
    StillImage out;
    out.width = display.width;
    out.height = display.height;
    if (display.width <= 0 || display.height <= 0) return out;
    Connection connection(displayName_);
    if (grabShared(connection, display, out)) return out;
    Display* x = connection.get();
    XImage* image = XGetImage(x, DefaultRootWindow(x), display.x, display.y, display.width, display.height,
                              AllPlanes, ZPixmap);
    if (connection.failed() || !image) {
        if (image) XDestroyImage(image);
        throw CaptureError(kRefused);
    }
    try {
        copyRows(image, out);
    } catch (...) {
        XDestroyImage(image);
        throw;
    }
    XDestroyImage(image);
    return out;
}

}  // namespace platform
