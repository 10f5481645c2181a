/*
 * Copies one monitor's rectangle of the X root window into a StillImage of 4 bytes per pixel.
 * Listing and grabbing both take the mutex and get their State through state(), which opens the
 * connection when there is none or the last one broke. A grab first tries segmentFor(); when that
 * returns false it falls back to XGetImage, and either way copyRows() fills the result. X errors
 * are counted rather than returned, so each path asks connection.failed() before it uses what it
 * got. A refused request drops the whole State, and the next call starts with a new connection.
 */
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

// One connection with its errors counted instead of ending the process; closed with the object.
class Connection {
public:
    explicit Connection(const std::string& name) {
        display_ = openX11Display(name);
        if (!display_) throw CaptureError("Cannot open the X display \"" + x11DisplayName(name) + "\".");
        errors_ = std::make_unique<X11ErrorWatch>(display_);
    }
    // The error watch was built on this display, so it goes while the display is still open.
    ~Connection() {
        errors_.reset();
        XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    // Whether a request failed or the connection broke since the last call.
    bool failed() { return errors_->takeErrors() > 0 || errors_->lost(); }
    bool lost() const { return errors_->lost(); }

private:
    Display* display_ = nullptr;
    std::unique_ptr<X11ErrorWatch> errors_;
};

const char* kRefused = "The X server refused to read the display (has its size changed?).";

// Expects out.width and out.height to be set. Rows are copied one at a time because the image's
// bytes_per_line may include padding, while the result is packed: a width of 1366 gives a stride
// of 5464.
void copyRows(const XImage* image, StillImage& out) {
    if (image->bits_per_pixel != 32) throw CaptureError("The X screen does not use 32-bit pixels.");
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<size_t>(out.stride) * out.height);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + static_cast<size_t>(y) * out.stride,
                    image->data + static_cast<size_t>(y) * image->bytes_per_line, out.stride);
}

}  // namespace

// The open connection and, once a grab has used it, the shared segment of the last size grabbed.
struct X11StillCapturer::State {
    explicit State(const std::string& name) : connection(name) {}
    // The body runs before the members are destroyed, so the connection is still there for the
    // detach.
    ~State() { dropSegment(); }

    // The server detaches before our own mapping goes; on a broken connection only the local side
    // is cleaned up. XDestroyImage would free() the data pointer, which is shared memory here, so
    // it is cleared first.
    void dropSegment() {
        if (!image) return;
        if (!connection.lost()) {
            XShmDetach(connection.get(), &shm);
            XSync(connection.get(), False);
        }
        shmdt(shm.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
    }

    // A segment of width x height attached to the server; false when the server cannot share
    // memory with us (a remote or sandboxed server), so grabs go the plain way.
    bool segmentFor(int width, int height) {
        if (image && image->width == width && image->height == height) return true;
        dropSegment();
        Display* x = connection.get();
        if (!XShmQueryExtension(x)) return false;
        const int screen = DefaultScreen(x);
        // The image keeps a pointer to the segment's description: it is the member, not a copy.
        shm = XShmSegmentInfo{};
        XShmSegmentInfo& info = shm;
        XImage* created = XShmCreateImage(x, DefaultVisual(x, screen), DefaultDepth(x, screen), ZPixmap,
                                          nullptr, &info, width, height);
        if (!created) return false;
        auto discard = [&] {
            created->data = nullptr;
            XDestroyImage(created);
        };
        if (created->bits_per_pixel != 32) {
            discard();
            throw CaptureError("The X screen does not use 32-bit pixels.");
        }
        info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(created->bytes_per_line) * created->height,
                            IPC_CREAT | 0600);
        if (info.shmid < 0) {
            discard();
            return false;
        }
        void* address = shmat(info.shmid, nullptr, 0);
        // Marked for removal at once, so the segment goes away with the last detach even after a crash.
        shmctl(info.shmid, IPC_RMID, nullptr);
        // The removal mark above is set even when shmat failed, so no segment is left behind on
        // this path.
        if (address == reinterpret_cast<void*>(-1)) {
            discard();
            return false;
        }
        info.shmaddr = created->data = static_cast<char*>(address);
        info.readOnly = False;
        // Clears errors counted earlier, so the check below speaks only for XShmAttach, whose
        // refusal arrives no later than the XSync.
        connection.failed();
        const bool attached = XShmAttach(x, &info);
        XSync(x, False);
        // failed() stands first so that it always runs and takes the error; one left counted would
        // make the XGetImage fallback in grab() look refused.
        if (connection.failed() || !attached) {
            shmdt(address);
            discard();
            return false;
        }
        // Set only once everything has succeeded: a null image means there is no segment to drop.
        image = created;
        return true;
    }

    Connection connection;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
};

X11StillCapturer::X11StillCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

// Defined here because unique_ptr needs the complete State to delete it.
X11StillCapturer::~X11StillCapturer() = default;

X11StillCapturer::State& X11StillCapturer::state() {
    // If reopening throws, state_ stays null and the next call tries again.
    if (state_ && state_->connection.lost()) state_.reset();
    if (!state_) state_ = std::make_unique<State>(displayName_);
    return *state_;
}

std::vector<DisplayInfo> X11StillCapturer::displays() {
    std::lock_guard lock(mutex_);
    State& s = state();
    auto result = listX11Displays(s.connection.get());
    if (s.connection.failed()) {
        // From here on s refers to a destroyed object.
        state_.reset();
        throw CaptureError("The X server refused to list its monitors.");
    }
    return result;
}

StillImage X11StillCapturer::grab(const DisplayInfo& display) {
    StillImage out;
    out.width = display.width;
    out.height = display.height;
    // An empty display gives an image without pixels and never touches the connection.
    if (display.width <= 0 || display.height <= 0) return out;
    std::lock_guard lock(mutex_);
    State& s = state();
    Display* x = s.connection.get();
    if (s.segmentFor(display.width, display.height)) {
        // The size read is that of s.image, which is why the segment must match the display
        // exactly; x and y place it in the root window.
        const bool grabbed = XShmGetImage(x, DefaultRootWindow(x), s.image, display.x, display.y, AllPlanes);
        XSync(x, False);
        if (s.connection.failed() || !grabbed) {
            state_.reset();
            throw CaptureError(kRefused);
        }
        copyRows(s.image, out);
        return out;
    }
    XImage* image = XGetImage(x, DefaultRootWindow(x), display.x, display.y, display.width, display.height,
                              AllPlanes, ZPixmap);
    if (s.connection.failed() || !image) {
        if (image) XDestroyImage(image);
        state_.reset();
        throw CaptureError(kRefused);
    }
    // copyRows() can throw, and the image must be freed then too; the connection is kept, as no
    // request failed.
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
