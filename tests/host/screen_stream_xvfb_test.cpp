// The whole video road on a real X screen: test patterns drawn on Xvfb, captured, scaled, encoded
// with x264, numbered and chunked for the session, joined again by the phone's reassembler, and
// checked by ffmpeg and ffprobe.

#include <gtest/gtest.h>

#include "app/host/video_session_control.h"
#include "kit/frame.h"
#include "platform/linux/x11_screen_capturer.h"
#include "platform/linux/x264_encoder.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 3840, kScreenH = 2160;
constexpr int kCols = 8, kRows = 4;

// The colour of grid block (col, row) of the still pattern.
unsigned long blockColour(int col, int row) {
    int r = (col * 37 + row * 91) % 256, g = (col * 113 + row * 29 + 60) % 256,
        b = (col * 71 + row * 157 + 30) % 256;
    return (static_cast<unsigned long>(r) << 16) | (g << 8) | b;
}

int lumaOf(unsigned long rgb) {
    int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}

// Draws the pattern on the root window: the grid, plus a white bar at `barX` while it moves.
class PatternPainter {
public:
    explicit PatternPainter(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
        if (!dpy_) throw std::runtime_error("no display");
        gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
        // The pointer's hot spot in the far corner, out of the picture's way.
        XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, kScreenW - 1, kScreenH - 1);
    }
    ~PatternPainter() {
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    void draw(int barX) {
        const int bw = kScreenW / kCols, bh = kScreenH / kRows;
        for (int row = 0; row < kRows; ++row)
            for (int col = 0; col < kCols; ++col) {
                XSetForeground(dpy_, gc_, blockColour(col, row));
                XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, col * bw, row * bh, bw, bh);
            }
        if (barX >= 0) {
            XSetForeground(dpy_, gc_, 0xffffff);
            XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, barX, 0, 160, kScreenH);
        }
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    GC gc_;
};

// The session seen from the phone: every video chunk goes through the codec and the
// reassembler; joined access units are appended to a file.
class PhoneSession : public host::VideoFrameSending {
public:
    explicit PhoneSession(const std::filesystem::path& file) : out_(file, std::ios::binary) {}

    void sendFrame(kit::Frame frame, std::function<void()> done) override {
        {
            std::lock_guard lock(mutex_);
            kit::Frame received = codec_.decode(codec_.encode(frame));
            if (auto chunk = received.as<kit::VideoChunk>()) {
                ++chunks_;
                if (chunk->frameID != lastID_ + 1 && chunk->frameID != lastID_) ++gaps_;
                lastID_ = chunk->frameID;
                if (auto joined = reassembler_.accept(*chunk)) {
                    out_.write(reinterpret_cast<const char*>(joined->annexB.data()),
                               static_cast<std::streamsize>(joined->annexB.size()));
                    ++frames_;
                    sizes_.insert(std::make_pair(joined->width, joined->height));
                }
            } else {
                ++others_;
            }
        }
        done();
    }

    // Access units joined so far.
    int frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    std::mutex mutex_;
    kit::FrameCodec codec_;
    kit::VideoReassembler reassembler_;
    std::ofstream out_;
    int chunks_ = 0, frames_ = 0, others_ = 0, gaps_ = 0;
    uint32_t lastID_ = 0;
    std::set<std::pair<int, int>> sizes_;
};

// Watches the stream between capture and encoder: how many captures have finished, which
// picture the last complete one made and which picture went to the encoder last.
class Probe : public platform::ScreenCapturer, public platform::VideoEncoderFactory {
public:
    explicit Probe(const std::string& display) : capturer_(display) {}

    std::vector<platform::DisplayInfo> displays() override { return capturer_.displays(); }
    std::unique_ptr<platform::DisplayCapture> open(const platform::DisplayInfo& d, int w, int h) override {
        return std::make_unique<Capture>(capturer_.open(d, w, h), *this);
    }
    std::unique_ptr<platform::VideoEncoder> create(const platform::VideoEncoderSettings& s) override {
        return std::make_unique<Encoder>(encoders_.create(s), *this);
    }

    int captures() {
        std::lock_guard lock(mutex_);
        return captures_;
    }
    int idleCaptures() {
        std::lock_guard lock(mutex_);
        return idle_;
    }
    // Waits until everything drawn before the call has gone to the encoder and the `emitted`
    // access units, counted by the caller, include all the encoder made.
    bool settle(const std::function<int()>& emitted) {
        std::unique_lock lock(mutex_);
        // The capture running now may have started before the drawing; the one after did not.
        const int after = captures_ + 2;
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            bool settled = captures_ >= after && encodedPicture_ == lastComplete_;
            const int encoded = encoded_;
            lock.unlock();
            if (settled && emitted() >= encoded) return true;
            std::this_thread::sleep_for(5ms);
            lock.lock();
        }
        return false;
    }

private:
    struct Capture : platform::DisplayCapture {
        Capture(std::unique_ptr<platform::DisplayCapture> inner, Probe& probe)
            : inner(std::move(inner)), probe(probe) {}
        platform::FrameStatus capture(platform::I420Frame& out) override {
            platform::FrameStatus status = inner->capture(out);
            std::lock_guard lock(probe.mutex_);
            ++probe.captures_;
            if (status == platform::FrameStatus::complete)
                probe.lastComplete_ = out.picture;
            else
                ++probe.idle_;
            return status;
        }
        std::unique_ptr<platform::DisplayCapture> inner;
        Probe& probe;
    };
    struct Encoder : platform::VideoEncoder {
        Encoder(std::unique_ptr<platform::VideoEncoder> inner, Probe& probe)
            : inner(std::move(inner)), probe(probe) {}
        std::optional<platform::EncodedSample> encode(const platform::I420Frame& picture,
                                                      int64_t pts) override {
            auto sample = inner->encode(picture, pts);
            std::lock_guard lock(probe.mutex_);
            probe.encodedPicture_ = picture.picture;
            ++probe.encoded_;
            return sample;
        }
        std::unique_ptr<platform::VideoEncoder> inner;
        Probe& probe;
    };

    platform::X11ScreenCapturer capturer_;
    platform::X264EncoderFactory encoders_;
    std::mutex mutex_;
    int captures_ = 0, idle_ = 0, encoded_ = 0;
    uint64_t lastComplete_ = 0, encodedPicture_ = 0;
};

// Decodes the stream in `file` into raw I420 pictures of width x height.
std::vector<std::string> decodePictures(const std::filesystem::path& file, int width, int height) {
    const auto raw = file.string() + ".yuv";
    auto decoded = test_support::runProcess({"ffmpeg", "-v", "error", "-f", "h264", "-i", file.string(), "-f",
                                             "rawvideo", "-pix_fmt", "yuv420p", raw});
    EXPECT_EQ(0, decoded.exitCode) << decoded.output;
    const std::string all = test_support::readFile(raw);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<std::string> pictures;
    for (size_t at = 0; at + size <= all.size(); at += size) pictures.push_back(all.substr(at, size));
    return pictures;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

TEST(ScreenStreamXvfb, FourKScreenArrivesAsDecodableHighProfile1600x900) {
    if (!test_support::haveProgram("ffmpeg") || !test_support::haveProgram("ffprobe")) GTEST_SKIP();
    test_support::VirtualDisplay display(kScreenW, kScreenH);
    test_support::TempDir dir;
    const auto file = dir / "stream.h264";

    PatternPainter painter(display.name());
    painter.draw(0);
    Probe probe(display.name());
    int frames = 0;
    {
        PhoneSession phone(file);
        auto emitted = [&] { return phone.frames(); };
        host::VideoSessionControl control(phone, probe, probe);
        control.startStreaming(30);
        ASSERT_TRUE(control.isStreaming());
        // A moving bar for at least 125 pictures however slow the machine, then the still grid.
        auto start = std::chrono::steady_clock::now();
        for (int x = 0; emitted() < 125 && std::chrono::steady_clock::now() - start < 120s; x += 48) {
            painter.draw(x % kScreenW);
            std::this_thread::sleep_for(16ms);
        }
        painter.draw(-1);
        ASSERT_TRUE(probe.settle(emitted));
        control.stopStreaming();
        std::lock_guard lock(phone.mutex_);
        frames = phone.frames_;
        EXPECT_EQ(0, phone.others_);
        EXPECT_EQ(0, phone.gaps_);
        EXPECT_EQ((std::set<std::pair<int, int>>{{1600, 900}}), phone.sizes_);
        phone.out_.close();
    }
    ASSERT_GE(frames, 126);

    auto decode = test_support::runProcess(
        {"ffmpeg", "-v", "error", "-f", "h264", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(0, decode.exitCode);
    EXPECT_EQ("", decode.output);

    auto stream = test_support::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                            "-show_entries", "stream=profile,width,height,has_b_frames",
                                            "-of", "default=noprint_wrappers=1", file.string()});
    EXPECT_EQ(0, stream.exitCode);
    EXPECT_EQ((std::vector<std::string>{"profile=High", "width=1600", "height=900", "has_b_frames=0"}),
              lines(stream.output));

    auto framesInfo =
        test_support::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=key_frame,pict_type", "-of", "csv=p=0", file.string()});
    ASSERT_EQ(0, framesInfo.exitCode);
    auto rows = lines(framesInfo.output);
    EXPECT_EQ(static_cast<size_t>(frames), rows.size());
    std::vector<int> keys;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].rfind("1", 0) == 0) keys.push_back(static_cast<int>(i));
        EXPECT_EQ(std::string::npos, rows[i].find('B')) << i;
    }
    std::vector<int> expected;
    for (int i = 0; i < frames; i += 60) expected.push_back(i);
    EXPECT_EQ(expected, keys);

    // The last (still) picture against the pattern drawn at 1600x900: luma PSNR.
    const auto last = dir / "last.yuv";
    auto extract =
        test_support::runProcess({"ffmpeg", "-v", "error", "-f", "h264", "-i", file.string(), "-vf",
                                  "select=gte(n\\," + std::to_string(frames - 1) + ")", "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "yuv420p", last.string()});
    ASSERT_EQ(0, extract.exitCode) << extract.output;
    std::string yuv = test_support::readFile(last);
    ASSERT_EQ(1600u * 900 * 3 / 2, yuv.size());
    double squared = 0;
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 1600; ++x) {
            int col = x * kCols / 1600, row = y * kRows / 900;
            double d = static_cast<uint8_t>(yuv[y * 1600 + x]) - lumaOf(blockColour(col, row));
            squared += d * d;
        }
    double mse = squared / (1600.0 * 900.0);
    double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GT(psnr, 30.0);
    std::cout << "frames " << frames << ", luma PSNR " << psnr << " dB\n";
}

TEST(ScreenStreamXvfb, AStillScreenSendsOnePictureThenNoneUntilItChanges) {
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    constexpr int w = 640, h = 360;
    test_support::VirtualDisplay display(w, h);
    test_support::TempDir dir;
    const auto file = dir / "stream.h264";
    Display* dpy = XOpenDisplay(display.name().c_str());
    ASSERT_TRUE(dpy);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    auto fill = [&](int x, int y, int fw, int fh, unsigned long rgb) {
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, fw, fh);
        XSync(dpy, False);
    };
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, w - 1, h - 1);
    fill(0, 0, w, h, 0x202020);

    Probe probe(display.name());
    std::vector<int> sent;  // pictures on the phone after each step
    {
        PhoneSession phone(file);
        auto emitted = [&] { return phone.frames(); };
        host::VideoSessionControl control(phone, probe, probe);
        control.startStreaming(60);
        // Still, then a square, then nothing: each step waits out ten captures that find the
        // screen as it was.
        for (int step = 0; step < 3; ++step) {
            if (step == 1) fill(200, 100, 120, 80, 0xf0f0f0);
            ASSERT_TRUE(probe.settle(emitted)) << step;
            const int idle = probe.idleCaptures();
            for (auto until = std::chrono::steady_clock::now() + 60s;
                 probe.idleCaptures() < idle + 10 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
            ASSERT_GE(probe.idleCaptures(), idle + 10) << step;
            sent.push_back(emitted());
        }
        control.stopStreaming();
        phone.out_.close();
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    EXPECT_EQ((std::vector<int>{1, 2, 2}), sent);

    // The phone decodes the grey screen, then the square on it.
    auto pictures = decodePictures(file, w, h);
    ASSERT_EQ(2u, pictures.size());
    auto luma = [&](const std::string& picture, int x, int y) {
        return static_cast<uint8_t>(picture[y * w + x]);
    };
    EXPECT_NEAR(lumaOf(0x202020), luma(pictures[0], 260, 140), 3);
    EXPECT_NEAR(lumaOf(0xf0f0f0), luma(pictures[1], 260, 140), 3);
    EXPECT_NEAR(lumaOf(0x202020), luma(pictures[1], 100, 300), 3);
}

TEST(ScreenStreamXvfb, NoXServerIsOneErrorFrame) {
    struct Session : host::VideoFrameSending {
        std::vector<kit::Frame> frames;
        void sendFrame(kit::Frame frame, std::function<void()> done) override {
            frames.push_back(std::move(frame));
            done();
        }
    } session;
    platform::X11ScreenCapturer capturer(":65001");
    platform::X264EncoderFactory encoders;
    host::VideoSessionControl control(session, capturer, encoders);
    control.startStreaming(30);
    EXPECT_FALSE(control.isStreaming());
    ASSERT_EQ(1u, session.frames.size());
    auto control0 = session.frames[0].as<kit::ControlFrame>();
    ASSERT_TRUE(control0);
    auto error = std::get_if<kit::ControlFrame::Error>(&control0->message);
    ASSERT_TRUE(error);
    EXPECT_EQ("screen capture failed: Cannot open the X display \":65001\".", error->message);
}

}  // namespace
