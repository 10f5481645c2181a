#include "platform/linux/x11_screen_capturer.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/yuv_scaler.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace {

Display* openConnection(const std::string& name) {
    Display* connection = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!connection) throw CaptureError("Cannot open the X display \"" + x11DisplayName(name) + "\".");
    return connection;
}

// Xlib reports protocol errors through one process-wide handler whose default ends the process.
// A display that changes size under a running capture, or shared memory a server cannot attach,
// must only fail the capture: errors on our own connections are remembered, every other error
// goes on to the handler that was there before.
std::mutex errorMutex;
std::vector<std::pair<Display*, bool*>> ownConnections;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
bool handlerInstalled = false;

bool isOwnConnection(Display* connection) {
    std::lock_guard lock(errorMutex);
    for (auto& entry : ownConnections)
        if (entry.first == connection) return true;
    return false;
}

// Xlib's default handler for a broken connection ends the process; ours lets the capture fail.
int onXIOError(Display* connection) {
    if (isOwnConnection(connection)) return 0;
    return previousIOHandler ? previousIOHandler(connection) : 0;
}

int onXError(Display* connection, XErrorEvent* event) {
    {
        std::lock_guard lock(errorMutex);
        for (auto& [own, failed] : ownConnections) {
            if (own == connection) {
                *failed = true;
                return 0;
            }
        }
    }
    return previousHandler ? previousHandler(connection, event) : 0;
}

void watchErrors(Display* connection, bool* failed) {
    std::lock_guard lock(errorMutex);
    if (!handlerInstalled) {
        previousHandler = XSetErrorHandler(&onXError);
        previousIOHandler = XSetIOErrorHandler(&onXIOError);
        handlerInstalled = true;
    }
    ownConnections.emplace_back(connection, failed);
}

void unwatchErrors(Display* connection) {
    std::lock_guard lock(errorMutex);
    std::erase_if(ownConnections, [&](const auto& entry) { return entry.first == connection; });
}

bool takeError(bool& failed) {
    std::lock_guard lock(errorMutex);
    bool was = failed;
    failed = false;
    return was;
}

// The pointer image, converted once per cursor change: premultiplied BGRA.
struct Pointer {
    unsigned long serial = 0;
    bool valid = false;
    int width = 0, height = 0, hotX = 0, hotY = 0;
    std::vector<uint32_t> pixels;
};

class X11DisplayCapture : public DisplayCapture {
public:
    X11DisplayCapture(const std::string& name, const DisplayInfo& display, int outWidth, int outHeight)
        : display_(display), scaler_(display.width, display.height, outWidth, outHeight) {
        connection_ = openConnection(name);
        try {
            setUp();
        } catch (...) {
            closeConnection();
            throw;
        }
    }

    ~X11DisplayCapture() override { closeConnection(); }

    void setUp() {
        // A lost connection must not end the process: remember it and fail the next capture.
        XSetIOErrorExitHandler(connection_, &X11DisplayCapture::onConnectionLost, this);
        watchErrors(connection_, &failed_);
        root_ = DefaultRootWindow(connection_);
        int screen = DefaultScreen(connection_);
        Visual* visual = DefaultVisual(connection_, screen);
        int depth = DefaultDepth(connection_, screen);
        int errorBase = 0;
        haveCursor_ = XFixesQueryExtension(connection_, &fixesEventBase_, &errorBase);
        // Told when the pointer's image changes, so the image is fetched only then.
        if (haveCursor_) XFixesSelectCursorInput(connection_, root_, XFixesDisplayCursorNotifyMask);
        // Told when anything on the screen is drawn, so a still screen is neither grabbed nor
        // scaled again.
        if (XDamageQueryExtension(connection_, &damageEventBase_, &errorBase))
            damage_ = XDamageCreate(connection_, root_, XDamageReportNonEmpty);
        if (XShmQueryExtension(connection_)) attachSharedImage(visual, depth);
        if (!image_) {
            // Probe the pixel layout with one plain grab.
            XImage* probe = XGetImage(connection_, root_, display_.x, display_.y, display_.width,
                                      display_.height, AllPlanes, ZPixmap);
            if (!probe || takeError(failed_)) {
                if (probe) XDestroyImage(probe);
                throw CaptureError("The X server refused to read the screen.");
            }
            bool ok = probe->bits_per_pixel == 32;
            XDestroyImage(probe);
            if (!ok) throw CaptureError("The X screen does not use 32-bit pixels.");
        }
    }

    void capture(I420Frame& out) override {
        if (lost_) throw CaptureError("The connection to the X display was lost.");
        // The pointer's position, and (in the same round trip) any damage and cursor-change
        // events the server sent before it.
        const std::optional<std::pair<int, int>> at = pointerPosition();
        readEvents();
        if (lost_ || takeError(failed_)) throw CaptureError(failureText());
        // Nothing has changed since the last picture: it goes to the encoder again, as it is
        // when the buffer handed back is the one filled last, else copied.
        const bool still =
            damage_ && !damaged_ && !cursorChanged_ && at == drawnAt_ && lastFilled_ != nullptr;
        if (still && out.data.data() == lastFilled_ && out.width == scaler_.width() &&
            out.height == scaler_.height())
            return;
        if (still && kept_) {
            out = *kept_;
            lastFilled_ = out.data.data();
            return;
        }
        if (damage_) {
            // Before the grab: whatever is drawn from now on counts for the next picture.
            XDamageSubtract(connection_, damage_, None, None);
            damaged_ = false;
        }
        XImage* grabbed = nullptr;
        if (image_) {
            bool ok = XShmGetImage(connection_, root_, image_, display_.x, display_.y, AllPlanes);
            if (takeError(failed_)) ok = false;
            if (!ok || lost_) throw CaptureError(failureText());
            grabbed = image_;
        } else {
            grabbed = XGetImage(connection_, root_, display_.x, display_.y, display_.width, display_.height,
                                AllPlanes, ZPixmap);
            if (takeError(failed_) || !grabbed || lost_) {
                if (grabbed) XDestroyImage(grabbed);
                throw CaptureError(failureText());
            }
        }
        auto* pixels = reinterpret_cast<uint8_t*>(grabbed->data);
        drawPointer(pixels, grabbed->bytes_per_line, at);
        scaler_.convert(pixels, grabbed->bytes_per_line, out);
        if (grabbed != image_) XDestroyImage(grabbed);
        drawnAt_ = at;
        lastFilled_ = out.data.data();
        // A copy is kept only once the screen is still, so a moving screen costs no copying.
        if (still)
            kept_ = out;
        else
            kept_.reset();
    }

private:
    std::string failureText() const {
        return lost_ ? "The connection to the X display was lost."
                     : "The X server refused to read the display (has its size changed?).";
    }

    static void onConnectionLost(Display*, void* self) {
        static_cast<X11DisplayCapture*>(self)->lost_ = true;
    }

    void attachSharedImage(Visual* visual, int depth) {
        XImage* image = XShmCreateImage(connection_, visual, depth, ZPixmap, nullptr, &shm_, display_.width,
                                        display_.height);
        if (!image) return;
        if (image->bits_per_pixel != 32) {
            XDestroyImage(image);
            throw CaptureError("The X screen does not use 32-bit pixels.");
        }
        shm_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            XDestroyImage(image);
            return;
        }
        void* address = shmat(shm_.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            XDestroyImage(image);
            return;
        }
        shm_.shmaddr = image->data = static_cast<char*>(address);
        shm_.readOnly = False;
        takeError(failed_);
        bool attached = XShmAttach(connection_, &shm_);
        XSync(connection_, False);
        attached = !takeError(failed_) && attached;
        // Marked for removal now, so the segment goes away with the last detach even after a crash.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(shm_.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            return;
        }
        image_ = image;
    }

    // Where the pointer is on the root window; none when it is on another screen.
    std::optional<std::pair<int, int>> pointerPosition() {
        if (!haveCursor_) return std::nullopt;
        Window root = 0, child = 0;
        int x = 0, y = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        if (!XQueryPointer(connection_, root_, &root, &child, &x, &y, &winX, &winY, &mask))
            return std::nullopt;
        return std::pair{x, y};
    }

    // Takes the damage and cursor-change events that have arrived.
    void readEvents() {
        while (XEventsQueued(connection_, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(connection_, &event);
            if (damage_ && event.type == damageEventBase_ + XDamageNotify) damaged_ = true;
            if (haveCursor_ && event.type == fixesEventBase_ + XFixesCursorNotify) cursorChanged_ = true;
        }
    }

    void closeConnection() {
        if (damage_ && connection_ && !lost_) XDamageDestroy(connection_, damage_);
        damage_ = 0;
        if (image_) {
            if (!lost_) XShmDetach(connection_, &shm_);
            shmdt(shm_.shmaddr);
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
        if (connection_) {
            unwatchErrors(connection_);
            XCloseDisplay(connection_);
            connection_ = nullptr;
        }
    }

    void updatePointer(XFixesCursorImage* cursor) {
        if (pointer_.valid && cursor->cursor_serial == pointer_.serial) return;
        pointer_.serial = cursor->cursor_serial;
        pointer_.width = cursor->width;
        pointer_.height = cursor->height;
        pointer_.hotX = cursor->xhot;
        pointer_.hotY = cursor->yhot;
        pointer_.pixels.resize(static_cast<size_t>(cursor->width) * cursor->height);
        // XFixes hands 32-bit ARGB values in unsigned longs (64 bits wide on this platform).
        for (size_t i = 0; i < pointer_.pixels.size(); ++i)
            pointer_.pixels[i] = static_cast<uint32_t>(cursor->pixels[i]);
        pointer_.valid = true;
    }

    // Blends the pointer (premultiplied alpha) at `at` into the grabbed picture; its image is
    // fetched again only after it changed.
    void drawPointer(uint8_t* pixels, int stride, std::optional<std::pair<int, int>> at) {
        if (!haveCursor_) return;
        if (!at) {
            // Off this screen: a changed image is fetched once the pointer is back.
            if (cursorChanged_) pointer_.valid = false;
            cursorChanged_ = false;
            return;
        }
        if (!pointer_.valid || cursorChanged_) {
            cursorChanged_ = false;
            XFixesCursorImage* cursor = XFixesGetCursorImage(connection_);
            if (!cursor) return;
            updatePointer(cursor);
            XFree(cursor);
        }
        int left = at->first - pointer_.hotX - display_.x;
        int top = at->second - pointer_.hotY - display_.y;
        int x0 = std::max(0, -left), y0 = std::max(0, -top);
        int x1 = std::min(pointer_.width, display_.width - left);
        int y1 = std::min(pointer_.height, display_.height - top);
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = pixels + static_cast<size_t>(top + y) * stride + static_cast<size_t>(left) * 4;
            const uint32_t* src = pointer_.pixels.data() + static_cast<size_t>(y) * pointer_.width;
            for (int x = x0; x < x1; ++x) {
                uint32_t argb = src[x];
                uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                uint8_t* dst = row + x * 4;
                uint32_t keep = 255 - alpha;
                dst[0] = static_cast<uint8_t>((argb & 0xff) + (dst[0] * keep + 127) / 255);
                dst[1] = static_cast<uint8_t>(((argb >> 8) & 0xff) + (dst[1] * keep + 127) / 255);
                dst[2] = static_cast<uint8_t>(((argb >> 16) & 0xff) + (dst[2] * keep + 127) / 255);
            }
        }
    }

    DisplayInfo display_;
    LibyuvScaler scaler_;
    Display* connection_ = nullptr;
    Window root_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool haveCursor_ = false;
    int fixesEventBase_ = 0;
    Damage damage_ = 0;
    int damageEventBase_ = 0;
    bool damaged_ = true;                         // drawn on since the last grab
    bool cursorChanged_ = true;                   // the pointer's image changed since it was fetched
    std::optional<std::pair<int, int>> drawnAt_;  // where the last picture has the pointer
    const uint8_t* lastFilled_ = nullptr;         // the picture buffer filled last
    std::optional<I420Frame> kept_;               // a copy of the last picture, while the screen is still
    Pointer pointer_;
    std::atomic<bool> lost_{false};
    bool failed_ = false;  // guarded by errorMutex
};

}  // namespace

X11ScreenCapturer::X11ScreenCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

std::vector<DisplayInfo> X11ScreenCapturer::displays() {
    Display* connection = openConnection(displayName_);
    std::vector<DisplayInfo> result = listX11Displays(connection);
    XCloseDisplay(connection);
    return result;
}

std::unique_ptr<DisplayCapture> X11ScreenCapturer::open(const DisplayInfo& display, int outWidth,
                                                        int outHeight) {
    return std::make_unique<X11DisplayCapture>(displayName_, display, outWidth, outHeight);
}

}  // namespace platform
