// The whole video road on a real 4K X screen: a moving test pattern drawn on Xvfb, captured,
// scaled, encoded with x264, numbered and chunked for the session, joined again by the phone's
// reassembler, and checked by ffmpeg and ffprobe.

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

    std::mutex mutex_;
    kit::FrameCodec codec_;
    kit::VideoReassembler reassembler_;
    std::ofstream out_;
    int chunks_ = 0, frames_ = 0, others_ = 0, gaps_ = 0;
    uint32_t lastID_ = 0;
    std::set<std::pair<int, int>> sizes_;
};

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
    platform::X11ScreenCapturer capturer(display.name());
    platform::X264EncoderFactory encoders;
    int frames = 0;
    {
        PhoneSession phone(file);
        host::VideoSessionControl control(phone, capturer, encoders);
        control.startStreaming(30);
        ASSERT_TRUE(control.isStreaming());
        // 1.5 s of a moving bar, then the still grid until about 130 frames have gone out.
        auto start = std::chrono::steady_clock::now();
        for (int x = 0; std::chrono::steady_clock::now() - start < 1500ms; x += 48) {
            painter.draw(x % kScreenW);
            std::this_thread::sleep_for(16ms);
        }
        painter.draw(-1);
        // However slow the machine, wait for at least 130 frames, the last ones of the still grid.
        int wanted = 0;
        {
            std::lock_guard lock(phone.mutex_);
            wanted = std::max(130, phone.frames_ + 15);
        }
        for (int i = 0; i < 18000; ++i) {
            {
                std::lock_guard lock(phone.mutex_);
                if (phone.frames_ >= wanted) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        control.stopStreaming();
        std::lock_guard lock(phone.mutex_);
        frames = phone.frames_;
        EXPECT_EQ(0, phone.others_);
        EXPECT_EQ(0, phone.gaps_);
        EXPECT_EQ((std::set<std::pair<int, int>>{{1600, 900}}), phone.sizes_);
        phone.out_.close();
    }
    ASSERT_GE(frames, 121);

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
