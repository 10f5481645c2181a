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
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// One display grabbed over its own xcb connection. Each picture costs one round trip for what
// changed (XDamage's region, the pointer's position and, after XFixes reported a change, its
// image) and one for the grab of the changed rectangles, and damage and cursor events arrive
// with the replies. The shared-memory segment keeps the whole screen as last grabbed, so only
// the rectangles drawn on since are grabbed, scaled and converted again, into a picture buffer
// whose content is known; a screen where nothing changed is not grabbed at all. Protocol errors
// and a broken connection come back as error replies and connection state, so nothing here goes
// through Xlib's process-wide error handlers.
class X11DisplayCapture : public DisplayCapture {
public:
    using Rect = LibyuvScaler::Rect;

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

    FrameStatus capture(I420Frame& out) override {
        try {
            return grab(out);
        } catch (const CaptureError&) {
            // A grab the server refused because the screen has just changed size.
            if (!xcb_connection_has_error(connection_) && resizedSince()) return FrameStatus::displayChanged;
            throw;
        }
    }

private:
    FrameStatus grab(I420Frame& out) {
        if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
        readEvents();
        // The shared memory and the damage are the old screen's: the display is to be opened again.
        if (resized_) return FrameStatus::displayChanged;
        const bool first = lastPicture_ == 0;
        // Only with damage reports and the screen kept in shared memory can part of it be grabbed.
        const bool knowRegion = damage_ && region_ && shared_ && !first;
        // While most of the screen keeps changing, it is grabbed whole in the same round trip
        // that asks where it changed.
        const bool partial = knowRegion && !lastLarge_;
        bool large = false;
        bool drawn = !damage_ || damaged_ || first;
        bool newCursor = false;
        bool whole = !partial;
        std::vector<Rect> changed;  // screen rectangles drawn on since the last grab
        std::optional<Grab> wholeAsked;
        std::optional<std::pair<int, int>> at;
        // What changed and the pointer's position, asked together. Whatever was drawn before the
        // answers came is reported with them, and asked for in a second round before anything is
        // grabbed: a picture taken after a drawing has finished shows it.
        for (int round = 0; round < 2; ++round) {
            xcb_query_pointer_cookie_t pointerAsked{};
            if (round == 0 && haveCursor_) pointerAsked = xcb_query_pointer(connection_, root_);
            const bool askCursor = haveCursor_ && (!pointer_.valid || cursorChanged_);
            xcb_xfixes_get_cursor_image_cookie_t cursorAsked{};
            if (askCursor) {
                cursorChanged_ = false;
                newCursor = true;
                cursorAsked = xcb_xfixes_get_cursor_image(connection_);
            }
            const bool askDamage = damage_ && (round == 0 ? drawn : damaged_);
            xcb_xfixes_fetch_region_cookie_t regionAsked{};
            if (askDamage) {
                // Before the grab: whatever is drawn from now on counts for the next picture.
                xcb_damage_subtract(connection_, damage_, XCB_NONE, knowRegion ? region_ : XCB_NONE);
                if (knowRegion) regionAsked = xcb_xfixes_fetch_region(connection_, region_);
                damaged_ = false;
                drawn = true;
            }
            if (!partial && drawn && !wholeAsked) wholeAsked = askWholeGrab();
            if (askCursor) {
                auto cursor = reply(xcb_xfixes_get_cursor_image_reply(connection_, cursorAsked, nullptr));
                if (cursor) updatePointer(*cursor);
            }
            if (round == 0) at = pointerPosition(pointerAsked);
            if (askDamage && knowRegion) {
                auto region = reply(xcb_xfixes_fetch_region_reply(connection_, regionAsked, nullptr));
                if (!region) throw CaptureError(xcb_connection_has_error(connection_) ? kLost : kRefused);
                if (!changedRects(*region, changed)) whole = large = true;
            }
            // A whole grab already asked for may have been taken before what was drawn since:
            // that damage is left for the next picture rather than taken now and lost.
            if (wholeAsked) break;
            readEvents();
            if (!damaged_ && !(haveCursor_ && cursorChanged_)) break;
        }
        const Rect pointer = pointerRect(at);
        const bool pointerMoved = newCursor || at != drawnAt_;
        if (!drawn && !pointerMoved) return FrameStatus::idle;
        if (whole) {
            changed.assign(1, Rect{0, 0, display_.width, display_.height});
            if (!wholeAsked) wholeAsked = askWholeGrab();
        }
        // Rectangles to convert: what was drawn and where the pointer was and is.
        std::vector<Rect> dirty;
        for (const Rect& r : changed) addRect(dirty, scaler_.targetOf(r));
        if (pointerMoved) {
            addRect(dirty, scaler_.targetOf(drawnPointer_));
            addRect(dirty, scaler_.targetOf(pointer));
        }

        const uint8_t* pixels = whole ? receiveWholeGrab(*wholeAsked) : grabRects(changed);
        // The pointer is drawn over the grab only while it is converted: the shared memory keeps
        // the screen itself for the next partial grab.
        saveUnder(pixels, pointer);
        drawPointer(const_cast<uint8_t*>(pixels), stride_, at);
        std::vector<Rect> redraw;
        if (!whole && bringUpToDate(out, dirty, redraw)) {
            for (const Rect& r : redraw) scaler_.convertRect(pixels, stride_, out, r);
        } else {
            scaler_.convert(pixels, stride_, out);
        }
        restoreUnder(const_cast<uint8_t*>(pixels), pointer);
        plainImage_.reset();

        drawnAt_ = at;
        drawnPointer_ = pointer;
        lastLarge_ = large;
        out.changedSince = lastPicture_;
        out.changed = dirty;
        lastPicture_ = nextPicture();
        out.picture = lastPicture_;
        history_.push_back({lastPicture_, std::move(dirty)});
        if (history_.size() > kHistory) history_.pop_front();
        return FrameStatus::complete;
    }

    static constexpr const char* kLost = "The connection to the X display was lost.";
    static constexpr const char* kRefused =
        "The X server refused to read the display (has its size changed?).";
    // Pictures whose changes are remembered: a buffer filled longer ago is converted whole.
    static constexpr size_t kHistory = 8;
    // Rectangles grabbed one by one; a region of more is grabbed as its bounding box.
    static constexpr int kMostRects = 16;
    // Rectangles converted one by one; more are converted as their bounding box.
    static constexpr size_t kMostDirty = 32;

    // What one picture changed in the target picture.
    struct Change {
        uint64_t picture = 0;
        std::vector<Rect> dirty;
    };

    // Numbers the pictures of every capture in the process apart, so no buffer is mistaken for
    // another capture's picture.
    static uint64_t nextPicture() {
        static std::atomic<uint64_t> counter{0};
        return ++counter;
    }

    static void addRect(std::vector<Rect>& rects, const Rect& r) {
        if (!r.empty()) rects.push_back(r);
    }

    static Rect boundingBox(const std::vector<Rect>& rects) {
        int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        for (const Rect& r : rects) {
            x0 = std::min(x0, r.x);
            y0 = std::min(y0, r.y);
            x1 = std::max(x1, r.x + r.width);
            y1 = std::max(y1, r.y + r.height);
        }
        return rects.empty() ? Rect{} : Rect{x0, y0, x1 - x0, y1 - y0};
    }

    // The damaged region's rectangles on this display, in its own coordinates; false when
    // grabbing them one by one would cost about as much as grabbing the whole display.
    bool changedRects(const xcb_xfixes_fetch_region_reply_t& region, std::vector<Rect>& rects) const {
        const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(&region);
        const int count = xcb_xfixes_fetch_region_rectangles_length(&region);
        for (int i = 0; i < count; ++i) {
            const int x0 = std::max(int{r[i].x} - display_.x, 0), y0 = std::max(int{r[i].y} - display_.y, 0);
            const int x1 = std::min(int{r[i].x} + r[i].width - display_.x, display_.width);
            const int y1 = std::min(int{r[i].y} + r[i].height - display_.y, display_.height);
            if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        if (static_cast<int>(rects.size()) > kMostRects) rects.assign(1, boundingBox(rects));
        int64_t area = 0;
        for (const Rect& rect : rects) area += rect.area();
        // The rectangles go through a scratch half of the shared memory.
        return area <= int64_t{display_.width} * display_.height / 2;
    }

    // Makes `redraw` the rectangles that bring `out` from the picture it holds to the new one;
    // false when its content is unknown or too old, and the whole picture is to be converted.
    bool bringUpToDate(const I420Frame& out, const std::vector<Rect>& dirty,
                       std::vector<Rect>& redraw) const {
        if (out.picture == 0 || out.width != scaler_.width() || out.height != scaler_.height()) return false;
        auto since = std::find_if(history_.begin(), history_.end(),
                                  [&](const Change& c) { return c.picture == out.picture; });
        if (since == history_.end()) return false;
        for (auto later = std::next(since); later != history_.end(); ++later)
            redraw.insert(redraw.end(), later->dirty.begin(), later->dirty.end());
        redraw.insert(redraw.end(), dirty.begin(), dirty.end());
        if (redraw.size() > kMostDirty) redraw.assign(1, boundingBox(redraw));
        return true;
    }

    // The pointer's rectangle on this display; empty when it is not drawn.
    Rect pointerRect(const std::optional<std::pair<int, int>>& at) const {
        if (!at || !pointer_.valid) return {};
        const int left = at->first - pointer_.hotX - display_.x,
                  top = at->second - pointer_.hotY - display_.y;
        const int x0 = std::max(left, 0), y0 = std::max(top, 0);
        const int x1 = std::min(left + pointer_.width, display_.width);
        const int y1 = std::min(top + pointer_.height, display_.height);
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }

    void saveUnder(const uint8_t* pixels, const Rect& r) {
        under_.resize(static_cast<size_t>(r.area()) * 4);
        for (int y = 0; y < r.height; ++y)
            std::memcpy(under_.data() + static_cast<size_t>(y) * r.width * 4,
                        pixels + static_cast<size_t>(r.y + y) * stride_ + static_cast<size_t>(r.x) * 4,
                        static_cast<size_t>(r.width) * 4);
    }

    void restoreUnder(uint8_t* pixels, const Rect& r) const {
        for (int y = 0; y < r.height; ++y)
            std::memcpy(pixels + static_cast<size_t>(r.y + y) * stride_ + static_cast<size_t>(r.x) * 4,
                        under_.data() + static_cast<size_t>(y) * r.width * 4,
                        static_cast<size_t>(r.width) * 4);
    }

    // The request of a whole grab.
    struct Grab {
        xcb_shm_get_image_cookie_t shared{};
        xcb_get_image_cookie_t plain{};
    };

    void setUp(int screenNumber) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
        if (!screens.rem) throw CaptureError("The X display has no such screen.");
        root_ = screens.data->root;
        rootWidth_ = screens.data->width_in_pixels;
        rootHeight_ = screens.data->height_in_pixels;
        // Told when the screen changes size (RandR), as the root window's configuration.
        const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &structure);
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
        if (damage_ && haveCursor_) {
            region_ = xcb_generate_id(connection_);
            if (reply(xcb_request_check(connection_,
                                        xcb_xfixes_create_region_checked(connection_, region_, 0, nullptr))))
                region_ = 0;
        }
        if (shm && shm->present) attachSharedMemory();
        if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
    }

    void attachSharedMemory() {
        // The screen, then a scratch half for grabs of rectangles.
        scratch_ = static_cast<size_t>(stride_) * display_.height;
        const size_t size = scratch_ + scratch_ / 2 + 16;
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

    Grab askWholeGrab() {
        Grab asked;
        const auto x = static_cast<int16_t>(display_.x), y = static_cast<int16_t>(display_.y);
        const auto w = static_cast<uint16_t>(display_.width), h = static_cast<uint16_t>(display_.height);
        if (shared_)
            asked.shared = xcb_shm_get_image(connection_, root_, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                             segment_, 0);
        else
            asked.plain = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u);
        return asked;
    }

    // Waits for a whole grab; the picture's pixels, `stride_` bytes a row.
    const uint8_t* receiveWholeGrab(const Grab& asked) {
        xcb_generic_error_t* raw = nullptr;
        if (shared_) {
            receiveSharedGrab(asked.shared);
            return shared_;
        }
        plainImage_ = reply(xcb_get_image_reply(connection_, asked.plain, &raw));
        auto error = reply(raw);
        if (!plainImage_ || error || xcb_get_image_data_length(plainImage_.get()) < stride_ * display_.height)
            throw CaptureError(xcb_connection_has_error(connection_) ? kLost : kRefused);
        return xcb_get_image_data(plainImage_.get());
    }

    void receiveSharedGrab(xcb_shm_get_image_cookie_t asked) {
        xcb_generic_error_t* raw = nullptr;
        auto image = reply(xcb_shm_get_image_reply(connection_, asked, &raw));
        auto error = reply(raw);
        if (!image || error) throw CaptureError(xcb_connection_has_error(connection_) ? kLost : kRefused);
    }

    // Grabs the rectangles into the scratch half of the shared memory, all asked at once, and
    // copies them into the screen the shared memory keeps; its pixels, `stride_` bytes a row.
    const uint8_t* grabRects(const std::vector<Rect>& rects) {
        std::vector<xcb_shm_get_image_cookie_t> asked;
        size_t offset = scratch_;
        for (const Rect& r : rects) {
            asked.push_back(xcb_shm_get_image(connection_, root_, static_cast<int16_t>(display_.x + r.x),
                                              static_cast<int16_t>(display_.y + r.y),
                                              static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height),
                                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                                              static_cast<uint32_t>(offset)));
            offset += static_cast<size_t>(r.area()) * 4;
        }
        offset = scratch_;
        for (size_t i = 0; i < rects.size(); ++i) {
            receiveSharedGrab(asked[i]);
            const Rect& r = rects[i];
            const size_t row = static_cast<size_t>(r.width) * 4;
            for (int y = 0; y < r.height; ++y)
                std::memcpy(shared_ + static_cast<size_t>(r.y + y) * stride_ + static_cast<size_t>(r.x) * 4,
                            shared_ + offset + y * row, row);
            offset += static_cast<size_t>(r.area()) * 4;
        }
        return shared_;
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
            if ((event->response_type & 0x7f) == 0) throw CaptureError(kRefused);
            take(*event);
        }
        if (xcb_connection_has_error(connection_)) throw CaptureError(kLost);
    }

    // Whether the screen has changed size, with the events that have arrived (errors left aside).
    bool resizedSince() {
        while (auto event = reply(xcb_poll_for_event(connection_))) take(*event);
        return resized_;
    }

    void take(const xcb_generic_event_t& event) {
        const uint8_t type = event.response_type & 0x7f;
        if (damage_ && type == damageEvent_) damaged_ = true;
        if (haveCursor_ && type == fixesEvent_) cursorChanged_ = true;
        if (type == XCB_CONFIGURE_NOTIFY) {
            const auto& configured = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (configured.window == root_ &&
                (configured.width != rootWidth_ || configured.height != rootHeight_))
                resized_ = true;
        }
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
        if (alive && region_) xcb_xfixes_destroy_region(connection_, region_);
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
    int rootWidth_ = 0, rootHeight_ = 0;  // the screen's size when opened
    bool resized_ = false;                // the screen has had another size since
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
    Rect drawnPointer_;                           // where the last picture has the pointer's image
    uint64_t lastPicture_ = 0;                    // the number of the last complete picture; 0: none yet
    bool lastLarge_ = false;                      // most of the screen changed for the last picture
    std::deque<Change> history_;                  // what the last pictures changed, oldest first
    std::vector<uint8_t> under_;                  // the screen under the pointer while it is drawn in
    xcb_xfixes_region_t region_ = 0;              // receives the damage taken for each grab
    size_t scratch_ = 0;                          // where rectangles are grabbed in the shared memory
    Pointer pointer_;
};

}  // namespace

X11ScreenCapturer::X11ScreenCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

std::vector<DisplayInfo> X11ScreenCapturer::displays() {
    Display* connection = openX11Display(displayName_);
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
