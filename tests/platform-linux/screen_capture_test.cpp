// Capture, scaling and encoding on the real X server (Xvfb), libyuv and libx264.

#include <gtest/gtest.h>

#include "platform/linux/x11_screen_capturer.h"
#include "platform/linux/x264_encoder.h"
#include "platform/linux/yuv_scaler.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

#include <X11/Xlib.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::I420Frame;

// Studio-range luma of an RGB colour, as the capture's BGRA to I420 conversion computes it.
int lumaOf(int r, int g, int b) {
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}

int lumaAt(const I420Frame& f, int x, int y) {
    return f.y()[y * f.strideY() + x];
}

// How many pixels of the size x size square at (x0, y0) are off the given luma: where the
// pointer was drawn over a flat colour.
int pixelsOff(const I420Frame& f, int x0, int y0, int size, int luma) {
    int off = 0;
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x) off += std::abs(lumaAt(f, x, y) - luma) > 8;
    return off;
}

// Fills rectangles straight onto the root window of a display.
class Painter {
public:
    explicit Painter(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
        if (!dpy_) throw std::runtime_error("no display");
        gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    }
    ~Painter() {
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    void fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, w, h);
        XSync(dpy_, False);
    }
    void pointerTo(int x, int y) {
        XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
    }
    // Gives the root window a solid size x size pointer of one colour, its hot spot top left.
    void solidPointer(int size, unsigned long rgb) {
        Window root = DefaultRootWindow(dpy_);
        Pixmap bits = XCreatePixmap(dpy_, root, size, size, 1);
        GC gc = XCreateGC(dpy_, bits, 0, nullptr);
        XSetForeground(dpy_, gc, 1);
        XFillRectangle(dpy_, bits, gc, 0, 0, size, size);
        XColor colour{}, unused{};
        colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
        colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
        colour.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
        Cursor cursor = XCreatePixmapCursor(dpy_, bits, bits, &colour, &unused, 0, 0);
        XDefineCursor(dpy_, root, cursor);
        XFreeCursor(dpy_, cursor);
        XFreeGC(dpy_, gc);
        XFreePixmap(dpy_, bits);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    GC gc_;
};

TEST(X11ScreenCapture, ListsTheVirtualScreen) {
    test_support::VirtualDisplay display(1280, 720);
    platform::X11ScreenCapturer capturer(display.name());
    auto displays = capturer.displays();
    ASSERT_EQ(1u, displays.size());
    EXPECT_EQ(0, displays[0].x);
    EXPECT_EQ(1280, displays[0].width);
    EXPECT_EQ(720, displays[0].height);
}

TEST(X11ScreenCapture, NoServerIsACaptureError) {
    platform::X11ScreenCapturer capturer(":65000");
    EXPECT_THROW(capturer.displays(), platform::CaptureError);
}

TEST(X11ScreenCapture, GrabsScaledPictureWithThePointerDrawnIn) {
    test_support::VirtualDisplay display(1280, 720);
    Painter painter(display.name());
    painter.fill(0, 0, 640, 720, 0xff0000);    // red left half
    painter.fill(640, 0, 640, 720, 0x00ff00);  // green right half
    painter.pointerTo(1270, 710);              // out of the way

    platform::X11ScreenCapturer capturer(display.name());
    auto capture = capturer.open(capturer.displays().at(0), 640, 360);
    I420Frame frame;
    capture->capture(frame);
    ASSERT_EQ(640, frame.width);
    ASSERT_EQ(360, frame.height);
    EXPECT_NEAR(lumaOf(255, 0, 0), lumaAt(frame, 100, 180), 2);
    EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(frame, 540, 180), 2);

    // The pointer over the red half changes the pixels under it.
    painter.pointerTo(200, 200);
    capture->capture(frame);
    EXPECT_GT(pixelsOff(frame, 90, 90, 20, lumaOf(255, 0, 0)), 5);
}

void checkRightDisplayOfTwo(const std::vector<std::string>& serverArguments) {
    test_support::VirtualDisplay display(1280, 720, serverArguments);
    Painter painter(display.name());
    painter.fill(0, 0, 640, 720, 0xff0000);
    painter.fill(640, 0, 640, 720, 0x00ff00);
    painter.fill(1000, 500, 40, 40, 0xffffff);
    painter.solidPointer(16, 0x0000ff);
    painter.pointerTo(900, 300);

    platform::X11ScreenCapturer capturer(display.name());
    platform::DisplayInfo right{2, 640, 0, 640, 720, false};
    auto capture = capturer.open(right, 640, 720);
    I420Frame frame;
    capture->capture(frame);
    EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(frame, 10, 10), 2);
    EXPECT_NEAR(lumaOf(255, 255, 255), lumaAt(frame, 380, 520), 2);
    EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(frame, 355, 495), 2);       // just outside the square
    EXPECT_EQ(0, pixelsOff(frame, 261, 301, 14, lumaOf(0, 0, 255)));  // the pointer, hot spot top left
    EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(frame, 280, 320), 2);       // just past it

    // A new pointer image over a screen where nothing else changed is in the next picture;
    // so is the pointer on the left display, which this one does not show.
    painter.solidPointer(16, 0xffff00);
    capture->capture(frame);
    EXPECT_EQ(0, pixelsOff(frame, 261, 301, 14, lumaOf(255, 255, 0)));
    painter.pointerTo(300, 300);
    capture->capture(frame);
    EXPECT_EQ(40 * 40, pixelsOff(frame, 0, 0, 640, lumaOf(0, 255, 0)));  // the white square alone
    // Over the edge between the two displays, the part of it on this one.
    painter.pointerTo(632, 100);
    capture->capture(frame);
    EXPECT_EQ(0, pixelsOff(frame, 0, 101, 6, lumaOf(255, 255, 0)));
    EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(frame, 10, 101), 2);
}

TEST(X11ScreenCapture, GrabsTheDisplaysOwnRectangleWithThePointerAsItIsNow) {
    // Two displays side by side on one screen: the right one is grabbed, unscaled, so every
    // pixel can be checked against what was drawn and where the pointer is. The same on servers
    // without shared memory (plain grabs) and without damage reports (a grab every picture).
    const std::vector<std::string> servers[] = {{}, {"-extension", "MIT-SHM"}, {"-extension", "DAMAGE"}};
    for (const auto& arguments : servers) {
        SCOPED_TRACE(arguments.empty() ? "all extensions" : arguments.back());
        checkRightDisplayOfTwo(arguments);
    }
}

TEST(X11ScreenCapture, AStillScreenIsIdleUntilSomethingChangesWhichTheNextPictureShows) {
    test_support::VirtualDisplay display(1280, 720);
    Painter painter(display.name());
    painter.fill(0, 0, 1280, 720, 0xff0000);
    painter.pointerTo(1270, 710);
    platform::X11ScreenCapturer capturer(display.name());
    auto capture = capturer.open(capturer.displays().at(0), 640, 360);
    // Two buffers in turn, as the streamer hands them out: each is brought up to date.
    I420Frame frames[2];
    EXPECT_EQ(platform::FrameStatus::complete, capture->capture(frames[0]));
    EXPECT_NEAR(lumaOf(255, 0, 0), lumaAt(frames[0], 320, 180), 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::FrameStatus::idle, capture->capture(frames[i % 2])) << i;

    // What is drawn between two pictures is in the next one, however long the screen was still,
    // and the screen is idle again after it.
    const struct {
        int x, y, w, h;
        unsigned long rgb;
        int atX, atY;  // where to look in the 640x360 picture
        int r, g, b;
    } changes[] = {
        {0, 0, 1280, 720, 0x00ff00, 320, 180, 0, 255, 0},
        {600, 300, 40, 40, 0x0000ff, 310, 160, 0, 0, 255},
        {0, 0, 2, 2, 0xffffff, 0, 0, 255, 255, 255},
        {1278, 718, 2, 2, 0xffffff, 639, 359, 255, 255, 255},
    };
    int next = 1;
    for (const auto& c : changes) {
        painter.fill(c.x, c.y, c.w, c.h, c.rgb);
        I420Frame& frame = frames[next++ % 2];
        EXPECT_EQ(platform::FrameStatus::complete, capture->capture(frame)) << c.rgb;
        EXPECT_NEAR(lumaOf(c.r, c.g, c.b), lumaAt(frame, c.atX, c.atY), 2) << c.rgb;
        EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(frame, 100, 300), 2) << c.rgb;
        EXPECT_EQ(platform::FrameStatus::idle, capture->capture(frames[next % 2])) << c.rgb;
    }
    // The buffer handed in last time got the changes it had missed too.
    EXPECT_NEAR(lumaOf(0, 0, 255), lumaAt(frames[next % 2], 310, 160), 2);

    // A buffer the capture never filled gets the whole picture.
    painter.fill(0, 700, 2, 2, 0xffffff);
    I420Frame other;
    EXPECT_EQ(platform::FrameStatus::complete, capture->capture(other));
    EXPECT_NEAR(lumaOf(0, 255, 0), lumaAt(other, 100, 300), 2);
    EXPECT_NEAR(lumaOf(0, 0, 255), lumaAt(other, 310, 160), 2);

    // The pointer moving over the still screen moves in the picture.
    painter.pointerTo(200, 600);
    EXPECT_EQ(platform::FrameStatus::complete, capture->capture(frames[0]));
    EXPECT_GT(pixelsOff(frames[0], 100, 300, 10, lumaOf(0, 255, 0)), 5);
}

TEST(X11ScreenCapture, ChangedRectanglesAloneGiveThePictureOfAWholeGrab) {
    // Small changes are grabbed, scaled and converted by themselves into a buffer that holds an
    // earlier picture; the result must be the very picture a fresh capture makes of the screen.
    // Changes at odd places and sizes, by scaling, halving and neither, with the pointer moving.
    struct Case {
        int screenW, screenH, outW, outH;
    } cases[] = {{1920, 1080, 1600, 900}, {3840, 2160, 1600, 900}, {1280, 720, 1280, 720}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenW) + "x" + std::to_string(c.screenH));
        test_support::VirtualDisplay display(c.screenW, c.screenH);
        Painter painter(display.name());
        // A detailed background, so any misplaced or mis-filtered pixel shows.
        for (int y = 0; y < c.screenH; y += 45)
            for (int x = 0; x < c.screenW; x += 37)
                painter.fill(x, y, 37, 45, static_cast<unsigned long>((x * 7919 + y * 104729) & 0xffffff));
        painter.solidPointer(12, 0x00ffff);
        painter.pointerTo(c.screenW / 2, c.screenH / 2);
        platform::X11ScreenCapturer capturer(display.name());
        const platform::DisplayInfo screen = capturer.displays().at(0);
        auto capture = capturer.open(screen, c.outW, c.outH);
        I420Frame frames[3];
        ASSERT_EQ(platform::FrameStatus::complete, capture->capture(frames[0]));
        const struct {
            int x, y, w, h;
            unsigned long rgb;
            int pointerX, pointerY;
        } changes[] = {
            {601, 333, 600, 400, 0xf0f0f0, c.screenW / 2, c.screenH / 2},  // a window's content
            {1, 1, 1, 17, 0x101010, c.screenW / 2, c.screenH / 2},         // a caret at the edge
            {c.screenW - 3, c.screenH - 5, 3, 5, 0xff00ff, 7, 9},          // the far corner; pointer
            {100, c.screenH - 100, 1, 1, 0x00ff00, 7, 9},                  // one pixel
            {0, 0, 0, 0, 0, c.screenW - 5, 3},                             // the pointer alone
        };
        int turn = 1;
        for (const auto& change : changes) {
            if (change.w > 0) {
                painter.fill(change.x, change.y, change.w, change.h, change.rgb);
                painter.fill(change.x + change.w + 40, change.y, change.w, change.h, change.rgb ^ 0xffffff);
            }
            painter.pointerTo(change.pointerX, change.pointerY);
            I420Frame& frame = frames[turn++ % 3];
            ASSERT_EQ(platform::FrameStatus::complete, capture->capture(frame)) << change.x;
            I420Frame whole;
            capturer.open(screen, c.outW, c.outH)->capture(whole);
            EXPECT_TRUE(frame.data == whole.data) << change.x << "," << change.y;
        }
    }
}

TEST(X11ScreenCapture, LostServerFailsTheCaptureWithoutEndingTheProcess) {
    auto display = std::make_unique<test_support::VirtualDisplay>(640, 480);
    platform::X11ScreenCapturer capturer(display->name());
    auto capture = capturer.open(capturer.displays().at(0), 640, 480);
    I420Frame frame;
    capture->capture(frame);
    display.reset();
    EXPECT_THROW(
        {
            for (int i = 0; i < 50; ++i) capture->capture(frame);
        },
        platform::CaptureError);
}

TEST(LibyuvScaler, SizesAndColours) {
    struct Case {
        int srcW, srcH, dstW, dstH;
    } cases[] = {
        {3840, 2160, 1600, 900}, {1920, 1080, 1600, 900}, {1440, 900, 1440, 900}, {1023, 767, 1022, 766}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bgra(static_cast<size_t>(c.srcW) * c.srcH * 4);
        for (size_t i = 0; i < bgra.size(); i += 4)
            bgra[i] = 255, bgra[i + 1] = 0, bgra[i + 2] = 0, bgra[i + 3] = 255;
        platform::LibyuvScaler scaler(c.srcW, c.srcH, c.dstW, c.dstH);
        I420Frame out;
        scaler.convert(bgra.data(), c.srcW * 4, out);
        ASSERT_EQ(c.dstW, out.width);
        ASSERT_EQ(c.dstH, out.height);
        EXPECT_NEAR(lumaOf(0, 0, 255), lumaAt(out, c.dstW / 2, c.dstH / 2), 1) << c.srcW;
        EXPECT_NEAR(240, out.u()[(c.dstH / 4) * out.strideUV() + c.dstW / 4], 2) << c.srcW;
    }
}

TEST(LibyuvScaler, FineStripesAt4kBecomeEvenGreyNotAliasing) {
    // One-pixel black and white columns: anything but a proper low-pass shows bands.
    const int w = 3840, h = 2160;
    std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t v = x % 2 ? 255 : 0;
            uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    platform::LibyuvScaler scaler(w, h, 1600, 900);
    I420Frame out;
    scaler.convert(bgra.data(), w * 4, out);
    int lo = 255, hi = 0;
    for (int x = 0; x < 1600; ++x) {
        lo = std::min(lo, lumaAt(out, x, 450));
        hi = std::max(hi, lumaAt(out, x, 450));
    }
    EXPECT_LE(hi - lo, 4);
}

TEST(LibyuvScaler, BandsGiveExactlyTheWholePictureSteps) {
    // The scaler works in bands of rows; the picture must come out as box halving, bilinear
    // scaling and conversion over the whole picture, one step after another, would give it.
    struct Case {
        int srcW, srcH, dstW, dstH;
    } cases[] = {{3840, 2160, 1600, 900}, {1920, 1080, 1600, 900}, {3201, 1801, 1600, 900},
                 {2560, 1440, 1600, 900}, {1023, 767, 1022, 766},  {1440, 900, 1440, 900}};
    for (const auto& c : cases) {
        const int stride = c.srcW * 4 + 64;  // rows padded, as a server may hand them over
        std::vector<uint8_t> bgra(static_cast<size_t>(stride) * c.srcH);
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.srcW * 4; ++x)
                bgra[static_cast<size_t>(y) * stride + x] =
                    static_cast<uint8_t>((x * 37 + y * 11 + x * y) >> 2);
        const bool halve = c.srcW >= 2 * c.dstW && c.srcH >= 2 * c.dstH;
        int w = halve ? c.srcW / 2 : c.srcW, h = halve ? c.srcH / 2 : c.srcH;
        std::vector<uint8_t> halved(static_cast<size_t>(w) * h * 4),
            scaled(static_cast<size_t>(c.dstW) * c.dstH * 4);
        const uint8_t* src = bgra.data();
        int srcStride = stride;
        if (halve) {
            libyuv::ARGBScale(src, srcStride, w * 2, h * 2, halved.data(), w * 4, w, h, libyuv::kFilterBox);
            src = halved.data();
            srcStride = w * 4;
        }
        if (w != c.dstW || h != c.dstH) {
            libyuv::ARGBScale(src, srcStride, w, h, scaled.data(), c.dstW * 4, c.dstW, c.dstH,
                              libyuv::kFilterBilinear);
            src = scaled.data();
            srcStride = c.dstW * 4;
        }
        I420Frame expected;
        expected.resize(c.dstW, c.dstH);
        libyuv::ARGBToI420(src, srcStride, expected.y(), expected.strideY(), expected.u(),
                           expected.strideUV(), expected.v(), expected.strideUV(), c.dstW, c.dstH);

        // Shared out among threads, each part with its own halved rows: the same picture, and
        // again for the next one.
        for (int threads : {1, 2, 3, 4}) {
            platform::LibyuvScaler scaler(c.srcW, c.srcH, c.dstW, c.dstH, threads);
            for (int round = 0; round < 2; ++round) {
                I420Frame out;
                scaler.convert(bgra.data(), stride, out);
                EXPECT_TRUE(out.data == expected.data) << c.srcW << "x" << c.srcH << " on " << threads;
            }
        }
    }
}

TEST(LibyuvScaler, RectanglesComeOutAsTheWholePictureHasThem) {
    // A source rectangle changed in a picture converted before: converting the target pixels it
    // reaches gives the picture a whole conversion of the new source gives.
    struct Case {
        int srcW, srcH, dstW, dstH;
    } cases[] = {{3840, 2160, 1600, 900},
                 {1920, 1080, 1600, 900},
                 {3201, 1801, 1600, 900},
                 {1023, 767, 1022, 766},
                 {1440, 900, 1440, 900}};
    const platform::LibyuvScaler::Rect changes[] = {
        {0, 0, 1, 1}, {601, 333, 600, 400}, {17, 5, 3, 900}, {1000, 700, 23, 66}, {1, 1, 4000, 4000}};
    for (const auto& c : cases) {
        const int stride = c.srcW * 4;
        std::vector<uint8_t> before(static_cast<size_t>(stride) * c.srcH), after;
        for (size_t i = 0; i < before.size(); ++i)
            before[i] = static_cast<uint8_t>((i * 37 + i / stride * 11) >> 2);
        platform::LibyuvScaler scaler(c.srcW, c.srcH, c.dstW, c.dstH, 2);
        for (const auto& change : changes) {
            I420Frame out, expected;
            scaler.convert(before.data(), stride, out);
            after = before;
            const int x1 = std::min(change.x + change.width, c.srcW),
                      y1 = std::min(change.y + change.height, c.srcH);
            for (int y = change.y; y < y1; ++y)
                for (int x = change.x * 4; x < x1 * 4; ++x)
                    after[static_cast<size_t>(y) * stride + x] ^= 0xa5;
            const platform::LibyuvScaler::Rect source{change.x, change.y, x1 - change.x, y1 - change.y};
            const auto target = scaler.targetOf(source);
            EXPECT_EQ(0, target.x % 2);
            EXPECT_EQ(0, target.y % 2);
            scaler.convertRect(after.data(), stride, out, target);
            scaler.convert(after.data(), stride, expected);
            EXPECT_TRUE(out.data == expected.data)
                << c.srcW << "x" << c.srcH << " at " << change.x << "," << change.y;
        }
    }
}

TEST(LibyuvScaler, ThreadsFollowTheSourceSizeAndTheCores) {
    struct Case {
        int w, h;
        unsigned cores;
        int threads;
    } cases[] = {{3840, 2160, 8, 4}, {3840, 2160, 2, 2}, {3840, 2160, 0, 4}, {1920, 1080, 8, 3},
                 {1440, 900, 8, 2},  {1280, 720, 8, 1},  {16, 16, 8, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.threads, platform::LibyuvScaler::threadsFor(c.w, c.h, c.cores))
            << c.w << "x" << c.h << " on " << c.cores;
}

// The bare NAL unit type of the first byte after a 4-byte length at `offset`.
int nalTypeAt(const std::vector<uint8_t>& data, size_t offset) {
    return data[offset + 4] & 0x1f;
}

TEST(X264Encoder, HighProfileKeyFramesOnTheIntervalAndLengthPrefixedUnits) {
    platform::X264EncoderFactory factory;
    platform::VideoEncoderSettings settings;
    settings.width = 320;
    settings.height = 180;
    settings.fps = 10;
    settings.keyframeInterval = 20;
    auto encoder = factory.create(settings);
    I420Frame picture;
    picture.resize(320, 180);
    std::vector<int> keyFrames;
    for (int i = 0; i < 45; ++i) {
        for (size_t p = 0; p < picture.data.size(); ++p)
            picture.data[p] = static_cast<uint8_t>(p * 7 + i * 13);
        auto sample = encoder->encode(picture, i, false);
        ASSERT_TRUE(sample) << i;
        // Every NAL unit's length field lands exactly on the end.
        size_t offset = 0;
        while (offset + 4 <= sample->data.size()) {
            size_t len = (size_t{sample->data[offset]} << 24) | (size_t{sample->data[offset + 1]} << 16) |
                         (size_t{sample->data[offset + 2]} << 8) | sample->data[offset + 3];
            if (sample->isKeyframe && offset == 0) {
                EXPECT_NE(7, nalTypeAt(sample->data, offset));
            }
            offset += 4 + len;
        }
        EXPECT_EQ(sample->data.size(), offset);
        if (sample->isKeyframe) {
            keyFrames.push_back(i);
            ASSERT_EQ(2u, sample->parameterSets.size());
            EXPECT_EQ(7, sample->parameterSets[0][0] & 0x1f);  // SPS
            EXPECT_EQ(100, sample->parameterSets[0][1]);       // profile_idc: High
            EXPECT_EQ(8, sample->parameterSets[1][0] & 0x1f);  // PPS
        } else {
            EXPECT_TRUE(sample->parameterSets.empty());
        }
    }
    EXPECT_EQ((std::vector<int>{0, 20, 40}), keyFrames);
}

// w x h at 30 fps with a key frame every 100 pictures.
platform::VideoEncoderSettings settingsOf30Fps(int w, int h, int bitrate) {
    platform::VideoEncoderSettings settings;
    settings.width = w;
    settings.height = h;
    settings.fps = 30;
    settings.bitrate = bitrate;
    settings.keyframeInterval = 100;
    return settings;
}

TEST(X264Encoder, PicturesThatChangeInPlacesDecodeAsEncoded) {
    // A textured still background with a square moving across macroblock edges, then still
    // pictures: the macroblocks the encoder takes as unchanged must really be unchanged, so no
    // trace of the square may stay behind in the decoded stream.
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    const int w = 320, h = 184, frames = 40;  // 184: the last macroblock row is cut
    platform::X264EncoderFactory factory;
    auto encoder = factory.create(settingsOf30Fps(w, h, 3'000'000));
    auto pictureAt = [&](int i) {
        I420Frame picture;
        picture.resize(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                picture.y()[y * w + x] = static_cast<uint8_t>(60 + (x / 8 + y / 8) % 2 * 80);
        std::fill(picture.u(), picture.u() + w * h / 2, uint8_t{128});
        const int at = std::min(i, 30) * 9;  // moves 9 pixels a picture, then stays
        for (int y = 100; y < 124 && y < h; ++y)
            for (int x = at; x < at + 24; ++x) picture.y()[y * w + x] = 235;
        return picture;
    };
    std::string stream;
    auto append = [&](const uint8_t* nal, size_t size) {
        stream.append("\0\0\0\1", 4);
        stream.append(reinterpret_cast<const char*>(nal), size);
    };
    for (int i = 0; i < frames; ++i) {
        auto sample = encoder->encode(pictureAt(i), i, false);
        ASSERT_TRUE(sample) << i;
        for (const auto& set : sample->parameterSets) append(set.data(), set.size());
        for (size_t offset = 0; offset + 4 <= sample->data.size();) {
            size_t len = (size_t{sample->data[offset]} << 24) | (size_t{sample->data[offset + 1]} << 16) |
                         (size_t{sample->data[offset + 2]} << 8) | sample->data[offset + 3];
            append(sample->data.data() + offset + 4, len);
            offset += 4 + len;
        }
    }
    test_support::TempDir dir;
    test_support::writeFile(dir / "moving.h264", stream);
    auto decode =
        test_support::runProcess({"ffmpeg", "-v", "error", "-f", "h264", "-i", (dir / "moving.h264").string(),
                                  "-f", "rawvideo", "-pix_fmt", "yuv420p", (dir / "moving.yuv").string()});
    ASSERT_EQ(0, decode.exitCode) << decode.output;
    const std::string decoded = test_support::readFile(dir / "moving.yuv");
    const size_t frameSize = static_cast<size_t>(w) * h * 3 / 2;
    ASSERT_EQ(frameSize * frames, decoded.size());
    for (int i = 0; i < frames; ++i) {
        const I420Frame source = pictureAt(i);
        // The worst 16x16 block: a stale square would be off by about 100 there.
        int worst = 0;
        for (int by = 0; by < h; by += 16)
            for (int bx = 0; bx < w; bx += 16) {
                int sum = 0, count = 0;
                for (int y = by; y < std::min(by + 16, h); ++y)
                    for (int x = bx; x < bx + 16; ++x, ++count)
                        sum += std::abs(static_cast<uint8_t>(decoded[i * frameSize + y * w + x]) -
                                        source.y()[y * w + x]);
                worst = std::max(worst, sum / count);
            }
        EXPECT_LT(worst, 12) << "picture " << i;
    }
}

TEST(X264Encoder, PicturesThatSayWhereTheyChangedEncodeAsWhenComparedWhole) {
    // Only the macroblocks the changed rectangles touch are compared with the picture before;
    // rectangles off the macroblock grid, in the cut last row and chroma included, must mark the
    // same macroblocks unchanged as a whole comparison, so the stream is the same byte for byte.
    // A picture whose changes are told against another picture than the one encoded last is
    // compared whole.
    const int w = 320, h = 184, frames = 24;
    // One slice thread: slices coded in parallel under the row rate control can come out a few
    // bits apart when the machine is busy, which is not what this compares.
    platform::VideoEncoderSettings settings = settingsOf30Fps(w, h, 2'000'000);
    settings.threads = 1;
    struct Square {
        int x, y;
    };
    auto squareAt = [](int i) { return Square{7 + 13 * i, i % 2 ? 170 : 97}; };
    auto pictureAt = [&](int i, bool told) {
        I420Frame picture;
        picture.resize(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) picture.y()[y * w + x] = static_cast<uint8_t>(40 + (x * 3 + y * 5) % 150);
        std::fill(picture.u(), picture.u() + w * h / 2, uint8_t{128});
        const Square s = squareAt(i);
        for (int y = s.y; y < std::min(s.y + 10, h); ++y)
            for (int x = s.x; x < s.x + 6; ++x) picture.y()[y * w + x] = 235;
        for (int y = s.y / 2; y < std::min(s.y / 2 + 5, h / 2); ++y) picture.u()[y * (w / 2) + s.x / 2] = 30;
        if (told) {
            picture.picture = 100 + i;
            // Picture 10 is told against a picture never encoded.
            picture.changedSince = i == 0 ? 0 : i == 10 ? 42 : 99 + i;
            if (i > 0) {
                const Square before = squareAt(i - 1);
                picture.changed = {{before.x, before.y, 6, 10}, {s.x, s.y, 6, 10}};
            }
        }
        return picture;
    };
    auto encodeAll = [&](bool told) {
        platform::X264EncoderFactory factory;
        auto encoder = factory.create(settings);
        std::vector<std::vector<uint8_t>> samples;
        for (int i = 0; i < frames; ++i) {
            auto sample = encoder->encode(pictureAt(i, told), i, false);
            samples.push_back(sample ? sample->data : std::vector<uint8_t>{});
        }
        return samples;
    };
    const auto whole = encodeAll(false), told = encodeAll(true);
    for (int i = 0; i < frames; ++i) EXPECT_EQ(whole[i], told[i]) << "picture " << i;
}

TEST(X264Encoder, ImpossibleSettingsAreAnEncoderError) {
    platform::X264EncoderFactory factory;
    platform::VideoEncoderSettings odd;
    odd.width = 321;
    odd.height = 180;
    EXPECT_THROW(factory.create(odd), platform::EncoderError);
    platform::VideoEncoderSettings noFps;
    noFps.width = 320;
    noFps.height = 180;
    noFps.fps = 0;
    EXPECT_THROW(factory.create(noFps), platform::EncoderError);
}

}  // namespace
