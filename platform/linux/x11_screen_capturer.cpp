#include "platform/linux/x11_screen_capturer.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/yuv_scaler.h"

#include <X11/Xlib.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

// A reply from xcb, freed with the object.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

// The pointer image, converted once per cursor change: premultiplied BGRA.
struct Pointer {
    bool valid = false;
    int width = 0, height = 0, hotX = 0, hotY = 0;
    std::vector<uint32_t> pixels;
};

// One display grabbed over its own xcb connection. Each picture costs one round trip: the
// pointer's position, the shared-memory grab and (after XFixes reported a change) the pointer's
// image are asked for together, and damage and cursor events arrive with the replies. Protocol
// errors and a broken connection come back as error replies and connection state, so nothing
// here goes through Xlib's process-wide error handlers.
class X11DisplayCapture : public DisplayCapture {
public:
    X11DisplayCapture(const std::string& name, const DisplayInfo& display, int outWidth, int outHeight)
        : display_(display),
          scaler_(
              display.width, display.height, outWidth, outHeight,
              LibyuvScaler::threadsFor(display.width, display.height, std::thread::hardware_concurrency())) {
        int screen = 0;
        connection_ = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen);
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            throw CaptureError("Cannot open the X display \"" + x11DisplayName(name) + "\".");
        }
        try {
            setUp(screen);
        } catch (...) {
            closeConnection();
            throw;
        }
    }

    ~X11DisplayCapture() override { closeConnection(); }

    void capture(I420Frame& out) override {
        if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
        readEvents();
        // Anything drawn, a new pointer image or no picture yet: the grab is asked for at once,
        // with the pointer's position. Otherwise the position alone says whether anything moved.
        bool grab = !damage_ || damaged_ || cursorChanged_ || lastFilled_ == nullptr;
        xcb_query_pointer_cookie_t pointerAsked{};
        if (haveCursor_) pointerAsked = xcb_query_pointer(connection_, root_);
        Grab asked;
        if (grab) asked = askGrab();
        const std::optional<std::pair<int, int>> at = pointerPosition(pointerAsked);
        const bool still = !grab && at == drawnAt_;
        if (still) {
            // Nothing has changed since the last picture: it goes to the encoder again, as it is
            // when the buffer handed back is the one filled last, else copied.
            if (out.data.data() == lastFilled_ && out.width == scaler_.width() &&
                out.height == scaler_.height())
                return;
            if (kept_) {
                out = *kept_;
                lastFilled_ = out.data.data();
                return;
            }
        }
        if (!grab) asked = askGrab();
        const uint8_t* pixels = receiveGrab(asked);
        drawPointer(const_cast<uint8_t*>(pixels), stride_, at);
        scaler_.convert(pixels, stride_, out);
        plainImage_.reset();
        drawnAt_ = at;
        lastFilled_ = out.data.data();
        // A copy is kept only once the screen is still, so a moving screen costs no copying.
        if (still)
            kept_ = out;
        else
            kept_.reset();
    }

private:
    static constexpr const char* kLost = "The connection to the X display was lost.";
    static constexpr const char* kRefused =
        "The X server refused to read the display (has its size changed?).";

    // The requests of one grab, answered together.
    struct Grab {
        xcb_shm_get_image_cookie_t shared{};
        xcb_get_image_cookie_t plain{};
        xcb_xfixes_get_cursor_image_cookie_t cursor{};
        bool cursorAsked = false;
    };

    void setUp(int screenNumber) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
        if (!screens.rem) throw CaptureError("The X display has no such screen.");
        root_ = screens.data->root;
        int bitsPerPixel = 0;
        for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
            if (formats.data->depth == screens.data->root_depth) bitsPerPixel = formats.data->bits_per_pixel;
        if (bitsPerPixel != 32) throw CaptureError("The X screen does not use 32-bit pixels.");
        stride_ = display_.width * 4;

        xcb_prefetch_extension_data(connection_, &xcb_xfixes_id);
        xcb_prefetch_extension_data(connection_, &xcb_damage_id);
        xcb_prefetch_extension_data(connection_, &xcb_shm_id);
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection_, &xcb_shm_id);
        // The versions are asked together; an extension answers only once its version is agreed.
        xcb_xfixes_query_version_cookie_t fixesVersion{};
        xcb_damage_query_version_cookie_t damageVersion{};
        if (fixes && fixes->present) fixesVersion = xcb_xfixes_query_version(connection_, 4, 0);
        if (damage && damage->present) damageVersion = xcb_damage_query_version(connection_, 1, 1);
        if (fixes && fixes->present) {
            haveCursor_ =
                reply(xcb_xfixes_query_version_reply(connection_, fixesVersion, nullptr)) != nullptr;
            fixesEvent_ = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        }
        if (damage && damage->present) {
            if (reply(xcb_damage_query_version_reply(connection_, damageVersion, nullptr))) {
                damage_ = xcb_generate_id(connection_);
                damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
            }
        }
        // Told when the pointer's image changes, so the image is fetched only then; and when
        // anything on the screen is drawn, so a still screen is neither grabbed nor scaled again.
        xcb_void_cookie_t cursorSelected{}, damageCreated{};
        if (haveCursor_)
            cursorSelected = xcb_xfixes_select_cursor_input_checked(
                connection_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        if (damage_)
            damageCreated =
                xcb_damage_create_checked(connection_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        if (haveCursor_ && reply(xcb_request_check(connection_, cursorSelected))) haveCursor_ = false;
        if (damage_ && reply(xcb_request_check(connection_, damageCreated))) damage_ = 0;
        if (shm && shm->present) attachSharedMemory();
        if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
    }

    void attachSharedMemory() {
        const size_t size = static_cast<size_t>(stride_) * display_.height;
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return;
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return;
        }
        xcb_shm_seg_t segment = xcb_generate_id(connection_);
        auto error =
            reply(xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, id, 0)));
        // Marked for removal now, so the segment goes away with the last detach even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (error || xcb_connection_has_error(connection_)) {
            // A server on another machine cannot see our memory: plain grabs then.
            shmdt(address);
            return;
        }
        segment_ = segment;
        shared_ = static_cast<uint8_t*>(address);
    }

    Grab askGrab() {
        Grab asked;
        if (damage_) {
            // Before the grab: whatever is drawn from now on counts for the next picture.
            xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
            damaged_ = false;
        }
        const auto x = static_cast<int16_t>(display_.x), y = static_cast<int16_t>(display_.y);
        const auto w = static_cast<uint16_t>(display_.width), h = static_cast<uint16_t>(display_.height);
        if (shared_)
            asked.shared = xcb_shm_get_image(connection_, root_, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                             segment_, 0);
        else
            asked.plain = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u);
        if (haveCursor_ && (!pointer_.valid || cursorChanged_)) {
            cursorChanged_ = false;
            asked.cursor = xcb_xfixes_get_cursor_image(connection_);
            asked.cursorAsked = true;
        }
        return asked;
    }

    // Waits for the grab's replies; the picture's pixels, `stride_` bytes a row.
    const uint8_t* receiveGrab(const Grab& asked) {
        if (asked.cursorAsked) {
            auto cursor = reply(xcb_xfixes_get_cursor_image_reply(connection_, asked.cursor, nullptr));
            if (cursor) updatePointer(*cursor);
        }
        xcb_generic_error_t* raw = nullptr;
        if (shared_) {
            auto image = reply(xcb_shm_get_image_reply(connection_, asked.shared, &raw));
            auto error = reply(raw);
            if (!image || error) throw CaptureError(xcb_connection_has_error(connection_) ? kLost : kRefused);
            return shared_;
        }
        plainImage_ = reply(xcb_get_image_reply(connection_, asked.plain, &raw));
        auto error = reply(raw);
        if (!plainImage_ || error || xcb_get_image_data_length(plainImage_.get()) < stride_ * display_.height)
            throw CaptureError(xcb_connection_has_error(connection_) ? kLost : kRefused);
        return xcb_get_image_data(plainImage_.get());
    }

    // Where the pointer is on the root window; none when it is on another screen.
    std::optional<std::pair<int, int>> pointerPosition(xcb_query_pointer_cookie_t asked) {
        if (!haveCursor_) return std::nullopt;
        auto where = reply(xcb_query_pointer_reply(connection_, asked, nullptr));
        if (!where) {
            if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
            return std::nullopt;
        }
        if (!where->same_screen) return std::nullopt;
        return std::pair{int{where->root_x}, int{where->root_y}};
    }

    // Takes the damage and cursor-change events that have arrived; an error for a request that
    // has no reply (the damage subtraction) fails the capture.
    void readEvents() {
        while (auto event = reply(xcb_poll_for_event(connection_))) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == 0) throw CaptureError(kRefused);
            if (damage_ && type == damageEvent_) damaged_ = true;
            if (haveCursor_ && type == fixesEvent_) cursorChanged_ = true;
        }
        if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
    }

    void updatePointer(const xcb_xfixes_get_cursor_image_reply_t& cursor) {
        pointer_.width = cursor.width;
        pointer_.height = cursor.height;
        pointer_.hotX = cursor.xhot;
        pointer_.hotY = cursor.yhot;
        const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
        const int count = xcb_xfixes_get_cursor_image_cursor_image_length(&cursor);
        pointer_.pixels.assign(argb, argb + std::min(count, cursor.width * cursor.height));
        pointer_.pixels.resize(static_cast<size_t>(cursor.width) * cursor.height);
        pointer_.valid = true;
    }

    // Blends the pointer (premultiplied alpha) at `at` into the grabbed picture.
    void drawPointer(uint8_t* pixels, int stride, std::optional<std::pair<int, int>> at) {
        if (!at || !pointer_.valid) return;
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

    void closeConnection() {
        const bool alive = connection_ && !xcb_connection_has_error(connection_);
        if (alive && damage_) xcb_damage_destroy(connection_, damage_);
        if (shared_) {
            if (alive) xcb_shm_detach(connection_, segment_);
            shmdt(shared_);
            shared_ = nullptr;
        }
        if (connection_) {
            if (alive) xcb_flush(connection_);
            xcb_disconnect(connection_);
            connection_ = nullptr;
        }
    }

    DisplayInfo display_;
    LibyuvScaler scaler_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    int stride_ = 0;
    xcb_shm_seg_t segment_ = 0;
    uint8_t* shared_ = nullptr;  // the shared-memory picture; none: plain grabs
    Reply<xcb_get_image_reply_t> plainImage_{nullptr, &std::free};
    bool haveCursor_ = false;
    uint8_t fixesEvent_ = 0;
    xcb_damage_damage_t damage_ = 0;
    uint8_t damageEvent_ = 0;
    bool damaged_ = true;                         // drawn on since the last grab
    bool cursorChanged_ = true;                   // the pointer's image changed since it was fetched
    std::optional<std::pair<int, int>> drawnAt_;  // where the last picture has the pointer
    const uint8_t* lastFilled_ = nullptr;         // the picture buffer filled last
    std::optional<I420Frame> kept_;               // a copy of the last picture, while the screen is still
    Pointer pointer_;
};

}  // namespace

X11ScreenCapturer::X11ScreenCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

std::vector<DisplayInfo> X11ScreenCapturer::displays() {
    Display* connection = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!connection)
        throw CaptureError("Cannot open the X display \"" + x11DisplayName(displayName_) + "\".");
    std::vector<DisplayInfo> result = listX11Displays(connection);
    XCloseDisplay(connection);
    return result;
}

std::unique_ptr<DisplayCapture> X11ScreenCapturer::open(const DisplayInfo& display, int outWidth,
                                                        int outHeight) {
    return std::make_unique<X11DisplayCapture>(displayName_, display, outWidth, outHeight);
}

}  // namespace platform
