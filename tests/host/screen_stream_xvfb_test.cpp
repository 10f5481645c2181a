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
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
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

// A connection that draws on a display's root window, with the pointer parked in the far corner
// of a w x h screen, out of the picture's way.
struct RootDrawing {
    RootDrawing(const std::string& name, int w, int h) : dpy(XOpenDisplay(name.c_str())) {
        if (!dpy) throw std::runtime_error("no display");
        gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
        XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, w - 1, h - 1);
    }
    ~RootDrawing() {
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }
    RootDrawing(const RootDrawing&) = delete;
    RootDrawing& operator=(const RootDrawing&) = delete;

    Display* dpy;
    GC gc = nullptr;
};

// Draws the pattern on the root window: the grid, plus a white bar at `barX` while it moves.
class PatternPainter {
public:
    explicit PatternPainter(const std::string& name) : screen_(name, kScreenW, kScreenH) {}
    void draw(int barX) {
        Display* dpy = screen_.dpy;
        const int bw = kScreenW / kCols, bh = kScreenH / kRows;
        for (int row = 0; row < kRows; ++row)
            for (int col = 0; col < kCols; ++col) {
                XSetForeground(dpy, screen_.gc, blockColour(col, row));
                XFillRectangle(dpy, DefaultRootWindow(dpy), screen_.gc, col * bw, row * bh, bw, bh);
            }
        if (barX >= 0) {
            XSetForeground(dpy, screen_.gc, 0xffffff);
            XFillRectangle(dpy, DefaultRootWindow(dpy), screen_.gc, barX, 0, 160, kScreenH);
        }
        XSync(dpy, False);
    }

private:
    RootDrawing screen_;
};

// The session seen from the phone: every video chunk goes through the codec and the
// reassembler; joined access units are appended to a file.
class PhoneSession : public host::VideoFrameSending {
public:
    explicit PhoneSession(const std::filesystem::path& file) : out_(file, std::ios::binary) {}

    // One access unit the reassembler joined.
    struct Joined {
        uint32_t frameID = 0;
        bool isKeyframe = false;
        int width = 0, height = 0;
        std::vector<uint8_t> annexB;
    };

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
                    joined_.push_back({chunk->frameID, joined->isKeyframe, joined->width, joined->height,
                                       std::move(joined->annexB)});
                }
            } else {
                ++others_;
            }
            // A slow link: the send finishes only once the phone is let go.
            if (holding_) {
                held_ = std::move(done);
                return;
            }
        }
        done();
    }

    // Access units joined so far.
    int frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // From now on each send waits until release().
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Finishes the send waiting, and every later send at once.
    void release() {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            done = std::move(held_);
        }
        if (done) done();
    }
    std::vector<Joined> joined() {
        std::lock_guard lock(mutex_);
        return joined_;
    }

    std::mutex mutex_;
    kit::FrameCodec codec_;
    kit::VideoReassembler reassembler_;
    std::ofstream out_;
    int chunks_ = 0, frames_ = 0, others_ = 0, gaps_ = 0;
    uint32_t lastID_ = 0;
    std::set<std::pair<int, int>> sizes_;
    std::vector<Joined> joined_;
    bool holding_ = false;
    std::function<void()> held_;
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
    // Pictures encoded once more because the screen went still.
    int refinements() {
        std::lock_guard lock(mutex_);
        return refined_;
    }
    // The picture the encoder got last, as the capture made it of the screen.
    platform::I420Frame lastSource() {
        std::lock_guard lock(mutex_);
        return lastSource_;
    }
    // Waits until `count` idle captures have come after the call, or a minute has passed.
    bool waitIdleCaptures(int count) {
        const int until = idleCaptures() + count;
        for (auto end = std::chrono::steady_clock::now() + 60s;
             idleCaptures() < until && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        return idleCaptures() >= until;
    }
    // Waits until the refinements reach `count`, or a minute has passed.
    bool waitRefinements(int count) {
        for (auto end = std::chrono::steady_clock::now() + 60s;
             refinements() < count && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        return refinements() >= count;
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
        std::optional<platform::EncodedSample> encode(const platform::I420Frame& picture, int64_t pts,
                                                      bool keyframe) override {
            auto sample = inner->encode(picture, pts, keyframe);
            std::lock_guard lock(probe.mutex_);
            probe.encodedPicture_ = picture.picture;
            probe.lastSource_ = picture;
            ++probe.encoded_;
            return sample;
        }
        std::optional<platform::EncodedSample> refine(int64_t pts, bool keyframe) override {
            auto sample = inner->refine(pts, keyframe);
            std::lock_guard lock(probe.mutex_);
            ++probe.encoded_;
            ++probe.refined_;
            return sample;
        }
        void setBitrate(int bitsPerSecond) override { inner->setBitrate(bitsPerSecond); }
        std::unique_ptr<platform::VideoEncoder> inner;
        Probe& probe;
    };

    platform::X11ScreenCapturer capturer_;
    platform::X264EncoderFactory encoders_;
    std::mutex mutex_;
    int captures_ = 0, idle_ = 0, encoded_ = 0, refined_ = 0;
    uint64_t lastComplete_ = 0, encodedPicture_ = 0;
    platform::I420Frame lastSource_;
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

// A desktop dense with text on the root window: an editor scrolled down by `scroll` lines
// (paragraphs of words in the server's fixed font, black on white), a grey side bar of file
// names and a dark terminal, under a title bar.
void drawDocument(Display* dpy, GC gc, int w, int h, int scroll) {
    const Window root = DefaultRootWindow(dpy);
    auto fill = [&](int x, int y, int fw, int fh, unsigned long rgb) {
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, root, gc, x, y, fw, fh);
    };
    // Lines of words, each line from its own number: a scrolled line is the same text moved up.
    auto text = [&](int x0, int y0, int x1, int y1, int first, unsigned long rgb) {
        XSetForeground(dpy, gc, rgb);
        for (int y = y0 + 13, line = first; y < y1; y += 18, ++line) {
            uint32_t state = static_cast<uint32_t>(line) * 2654435761u + 12345;
            auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 16; };
            if (line % 7 == 6) continue;  // between paragraphs
            std::string words;
            const size_t length = static_cast<size_t>((x1 - x0) / 6) * (30 + next() % 50) / 100;
            while (words.size() < length) {
                for (uint32_t n = 2 + next() % 8; n > 0; --n) words.push_back(static_cast<char>('a' + next() % 26));
                words.push_back(' ');
            }
            XDrawString(dpy, root, gc, x0, y, words.data(), static_cast<int>(words.size()));
        }
    };
    fill(0, 0, w, 24, 0x303848);
    text(8, 2, w / 2, 24, 7, 0xffffff);
    fill(0, 24, 240, h - 24, 0xe8e8ec);
    text(12, 30, 228, h, 500, 0x202020);
    fill(240, 24, w - 240, h * 2 / 3, 0xffffff);
    text(256, 30, w - 16, 24 + h * 2 / 3, scroll, 0x101010);
    fill(240, 24 + h * 2 / 3, w - 240, h, 0x1e1e1e);
    text(256, 30 + h * 2 / 3, w - 16, h, 900, 0xd0d0d0);
    XSync(dpy, False);
}

// How close a decoded picture (I420 bytes) is to the picture encoded: luma PSNR over the whole
// picture and over its worst 32x32 tile.
struct Closeness {
    double whole = 0, worstTile = 0;
};

Closeness closeness(const std::string& decoded, const platform::I420Frame& source) {
    const int w = source.width, h = source.height;
    auto psnr = [](double squared, double count) {
        return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * count / squared);
    };
    double all = 0;
    Closeness result{0, 99};
    for (int ty = 0; ty < h; ty += 32)
        for (int tx = 0; tx < w; tx += 32) {
            double tile = 0, count = 0;
            for (int y = ty; y < std::min(ty + 32, h); ++y)
                for (int x = tx; x < std::min(tx + 32, w); ++x, ++count) {
                    const double d = static_cast<uint8_t>(decoded[static_cast<size_t>(y) * w + x]) -
                                     source.y()[static_cast<size_t>(y) * w + x];
                    tile += d * d;
                }
            all += tile;
            result.worstTile = std::min(result.worstTile, psnr(tile, count));
        }
    result.whole = psnr(all, static_cast<double>(w) * h);
    return result;
}

// Where the phone can show the stream again after the last frame it lost: the first key frame
// after the last gap in the frame ids; none when it cannot.
std::optional<size_t> keyAfterLastGap(const std::vector<PhoneSession::Joined>& units) {
    size_t afterGap = 0;
    for (size_t i = 1; i < units.size(); ++i)
        if (units[i].frameID != units[i - 1].frameID + 1) afterGap = i;
    for (size_t i = afterGap; i < units.size(); ++i)
        if (units[i].isKeyframe) return i;
    return std::nullopt;
}

// Writes the access units from the `first`th on into `file`, for ffmpeg.
void writeStream(const std::filesystem::path& file, const std::vector<PhoneSession::Joined>& units, size_t first) {
    std::ofstream out(file, std::ios::binary);
    for (size_t i = first; i < units.size(); ++i)
        out.write(reinterpret_cast<const char*>(units[i].annexB.data()),
                  static_cast<std::streamsize>(units[i].annexB.size()));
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
    // A key frame first and then at least every 60 frames (a refinement, where the screen stood
    // still for a moment, is one too).
    int sinceKey = 0;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(0u, rows[0].rfind("1", 0));
    for (size_t i = 0; i < rows.size(); ++i) {
        sinceKey = rows[i].rfind("1", 0) == 0 ? 0 : sinceKey + 1;
        EXPECT_LT(sinceKey, 60) << i;
        EXPECT_EQ(std::string::npos, rows[i].find('B')) << i;
    }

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

TEST(ScreenStreamXvfb, AStillScreenSendsItsPictureAndOneRefinementThenNoneUntilItChanges) {
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    constexpr int w = 640, h = 360;
    test_support::VirtualDisplay display(w, h);
    test_support::TempDir dir;
    const auto file = dir / "stream.h264";
    RootDrawing screen(display.name(), w, h);
    auto fill = [&](int fx, int fy, int fw, int fh, unsigned long rgb) {
        XSetForeground(screen.dpy, screen.gc, rgb);
        XFillRectangle(screen.dpy, DefaultRootWindow(screen.dpy), screen.gc, fx, fy, fw, fh);
        XSync(screen.dpy, False);
    };
    fill(0, 0, w, h, 0x202020);

    Probe probe(display.name());
    std::vector<int> sent;  // pictures on the phone after each step
    {
        PhoneSession phone(file);
        auto emitted = [&] { return phone.frames(); };
        host::VideoSessionControl control(phone, probe, probe);
        control.startStreaming(60);
        // Still, then a square, then nothing: each step waits for the refinement the still
        // screen is owed, then out ten captures that find the screen as it was.
        for (int step = 0; step < 3; ++step) {
            if (step == 1) fill(200, 100, 120, 80, 0xf0f0f0);
            ASSERT_TRUE(probe.settle(emitted)) << step;
            ASSERT_TRUE(probe.waitRefinements(std::min(step + 1, 2))) << step;
            ASSERT_TRUE(probe.waitIdleCaptures(10)) << step;
            ASSERT_TRUE(probe.settle(emitted)) << step;
            sent.push_back(emitted());
        }
        control.stopStreaming();
        EXPECT_EQ(2, probe.refinements());
        phone.out_.close();
    }
    EXPECT_EQ((std::vector<int>{2, 4, 4}), sent);

    // The phone decodes the grey screen twice, then the square on it twice.
    auto pictures = decodePictures(file, w, h);
    ASSERT_EQ(4u, pictures.size());
    auto luma = [&](const std::string& picture, int x, int y) {
        return static_cast<uint8_t>(picture[y * w + x]);
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(lumaOf(i < 2 ? 0x202020 : 0xf0f0f0), luma(pictures[i], 260, 140), 3) << i;
        EXPECT_NEAR(lumaOf(0x202020), luma(pictures[i], 100, 300), 3) << i;
    }
}

TEST(ScreenStreamXvfb, AStillDesktopOfTextEndsSharpAfterFullScreenMotionAndThenCostsNothing) {
    // A document scrolled a line a picture across the whole screen, then left still: the phone
    // ends with the still desktop as sharp as text needs, after one or two more pictures, and
    // gets none while the screen stays still. A word typed then is sharpened too, by a picture
    // predicted from the one before rather than a key frame.
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    constexpr int w = 1600, h = 900;
    for (const int fps : {30, 60}) {
        SCOPED_TRACE(fps);
        test_support::VirtualDisplay display(w, h);
        test_support::TempDir dir;
        const auto file = dir / "stream.h264";
        RootDrawing screen(display.name(), w, h);
        Probe probe(display.name());
        int refinements = 0, sentStill = 0, sentLater = 0, sentTyped = 0;
        platform::I420Frame still;
        bool typedAsKeyframe = true;
        {
            PhoneSession phone(file);
            auto emitted = [&] { return phone.frames(); };
            host::VideoSessionControl control(phone, probe, probe);
            control.startStreaming(fps);
            int line = 0;
            for (auto start = std::chrono::steady_clock::now();
                 emitted() < 40 && std::chrono::steady_clock::now() - start < 120s; ++line) {
                drawDocument(screen.dpy, screen.gc, w, h, line);
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
            }
            const int refinedInMotion = probe.refinements();
            drawDocument(screen.dpy, screen.gc, w, h, line + 5);
            ASSERT_TRUE(probe.settle(emitted));
            ASSERT_TRUE(probe.waitRefinements(refinedInMotion + 1));
            ASSERT_TRUE(probe.waitIdleCaptures(fps / 2));
            ASSERT_TRUE(probe.settle(emitted));
            refinements = probe.refinements() - refinedInMotion;
            sentStill = emitted();
            ASSERT_TRUE(probe.waitIdleCaptures(fps / 2));
            sentLater = emitted();
            still = probe.lastSource();

            const int refinedStill = probe.refinements();
            XSetForeground(screen.dpy, screen.gc, 0x101010);
            XDrawString(screen.dpy, DefaultRootWindow(screen.dpy), screen.gc, 400, 200, "typed words", 11);
            XSync(screen.dpy, False);
            ASSERT_TRUE(probe.settle(emitted));
            ASSERT_TRUE(probe.waitRefinements(refinedStill + 1));
            ASSERT_TRUE(probe.waitIdleCaptures(fps / 2));
            ASSERT_TRUE(probe.settle(emitted));
            sentTyped = emitted();
            typedAsKeyframe = phone.joined().back().isKeyframe;
            control.stopStreaming();
            phone.out_.close();
        }
        EXPECT_GE(refinements, 1);
        EXPECT_LE(refinements, 2);
        EXPECT_EQ(sentStill, sentLater);
        EXPECT_FALSE(typedAsKeyframe);

        auto pictures = decodePictures(file, w, h);
        ASSERT_EQ(static_cast<size_t>(sentTyped), pictures.size());
        ASSERT_GT(sentTyped, sentLater);
        for (const auto& [picture, source] : {std::pair{pictures[static_cast<size_t>(sentLater) - 1], still},
                                              std::pair{pictures.back(), probe.lastSource()}}) {
            const Closeness sharp = closeness(picture, source);
            EXPECT_GE(sharp.whole, 50.0);
            EXPECT_GE(sharp.worstTile, 40.0);
            std::cout << fps << " fps: " << sharp.whole << " dB, worst tile " << sharp.worstTile << " dB\n";
        }
    }
}

TEST(ScreenStreamXvfb, AfterASlowLinkLostFramesAStillScreenReachesThePhoneAsAWholeKeyFrame) {
    // The link stalls while the screen moves, so the pump loses chunks of frames the phone needs;
    // the screen then stays still. The phone must get a key frame after the gap, whole, that
    // decodes to the still screen.
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    constexpr int w = 640, h = 360;
    test_support::VirtualDisplay display(w, h);
    test_support::TempDir dir;
    RootDrawing screen(display.name(), w, h);
    Probe probe(display.name());
    std::vector<PhoneSession::Joined> joined;
    {
        PhoneSession phone(dir / "all.h264");
        host::VideoSessionControl control(phone, probe, probe, 4);
        phone.hold();
        control.startStreaming(60);
        for (int line = 0; probe.captures() < 30 && line < 6000; ++line) {
            drawDocument(screen.dpy, screen.gc, w, h, line);
            std::this_thread::sleep_for(10ms);
        }
        drawDocument(screen.dpy, screen.gc, w, h, 1000);
        ASSERT_TRUE(probe.settle([] { return INT_MAX; }));
        ASSERT_TRUE(probe.waitRefinements(1));
        phone.release();
        for (auto end = std::chrono::steady_clock::now() + 60s;
             !keyAfterLastGap(phone.joined()) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(probe.waitIdleCaptures(30));
        control.stopStreaming();
        joined = phone.joined();
    }

    ASSERT_TRUE(std::adjacent_find(joined.begin(), joined.end(), [](const auto& a, const auto& b) {
                    return b.frameID != a.frameID + 1;
                }) != joined.end())
        << "no frame was lost";
    const std::optional<size_t> key = keyAfterLastGap(joined);
    ASSERT_TRUE(key);
    const auto repaired = dir / "repaired.h264";
    writeStream(repaired, joined, *key);
    auto pictures = decodePictures(repaired, w, h);
    ASSERT_EQ(joined.size() - *key, pictures.size());
    EXPECT_GE(closeness(pictures.back(), probe.lastSource()).whole, 45.0);
}

// Gives the screen another size as a desktop's display settings would through RandR: Xvfb has
// no mode of another size, so its monitor is switched off and the screen alone resized.
void resizeScreen(Display* dpy, int w, int h) {
    const Window root = DefaultRootWindow(dpy);
    if (XRRScreenResources* resources = XRRGetScreenResources(dpy, root)) {
        for (int i = 0; i < resources->ncrtc; ++i)
            XRRSetCrtcConfig(dpy, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XRRFreeScreenResources(resources);
    }
    XRRSetScreenSize(dpy, root, w, h, w * 254 / 960, h * 254 / 960);
    XSync(dpy, False);
}

TEST(ScreenStreamXvfb, AScreenThatChangesSizeReachesThePhoneAtItsNewSizeWithNothingOfTheOldScreen) {
    // The screen shrinks, then grows again, while the stream runs; after each change a grid in
    // other colours and then a white square are drawn. The phone gets a key frame of the new size
    // and then pictures that show the grid and the square and nothing of the screen before.
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    test_support::VirtualDisplay display(1280, 720);
    test_support::TempDir dir;
    RootDrawing screen(display.name(), 1280, 720);
    Display* dpy = screen.dpy;
    GC gc = screen.gc;
    const Window root = DefaultRootWindow(dpy);
    auto grid = [&](int w, int h, int shift) {
        for (int row = 0; row < kRows; ++row)
            for (int col = 0; col < kCols; ++col) {
                XSetForeground(dpy, gc, blockColour(col + shift, row));
                XFillRectangle(dpy, root, gc, col * w / kCols, row * h / kRows, w / kCols + 1, h / kRows + 1);
            }
        XSync(dpy, False);
    };
    grid(1280, 720, 0);

    Probe probe(display.name());
    PhoneSession phone(dir / "all.h264");
    auto emitted = [&] { return phone.frames(); };
    host::VideoSessionControl control(phone, probe, probe);
    control.startStreaming(30);
    ASSERT_TRUE(probe.settle(emitted));
    struct Size {
        int w, h;
    };
    int shift = 0;
    for (const Size size : {Size{960, 540}, Size{1280, 720}}) {
        SCOPED_TRACE(size.w);
        ++shift;
        const size_t before = phone.joined().size();
        const auto resized = std::chrono::steady_clock::now();
        resizeScreen(dpy, size.w, size.h);
        grid(size.w, size.h, shift);
        auto arrived = [&] {
            auto units = phone.joined();
            return std::any_of(units.begin() + static_cast<std::ptrdiff_t>(before), units.end(),
                               [&](const auto& u) { return u.width == size.w && u.height == size.h; });
        };
        for (auto end = resized + 60s; !arrived() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(arrived());
        std::cout << size.w << "x" << size.h << " on the phone after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - resized).count() << " s\n";
        ASSERT_TRUE(probe.settle(emitted));
        // A small change after the first picture of the new size, taken by a partial grab.
        XSetForeground(dpy, gc, 0xffffff);
        XFillRectangle(dpy, root, gc, size.w / 4, size.h / 4, 40, 40);
        XSync(dpy, False);
        ASSERT_TRUE(probe.settle(emitted));

        const auto units = phone.joined();
        const auto first = std::find_if(units.begin() + static_cast<std::ptrdiff_t>(before), units.end(),
                                        [&](const auto& u) { return u.width == size.w; });
        ASSERT_NE(units.end(), first);
        EXPECT_TRUE(first->isKeyframe);
        EXPECT_TRUE(std::all_of(first, units.end(), [&](const auto& u) { return u.width == size.w; }));
        const auto file = dir / ("resized-" + std::to_string(size.w) + ".h264");
        writeStream(file, units, static_cast<size_t>(first - units.begin()));
        auto pictures = decodePictures(file, size.w, size.h);
        ASSERT_FALSE(pictures.empty());
        const std::string& last = pictures.back();
        auto luma = [&](int x, int y) { return static_cast<uint8_t>(last[static_cast<size_t>(y) * size.w + x]); };
        EXPECT_NEAR(lumaOf(0xffffff), luma(size.w / 4 + 20, size.h / 4 + 20), 3);
        for (int row = 0; row < kRows; ++row)
            for (int col = 0; col < kCols; ++col) {
                const int x = (2 * col + 1) * size.w / (2 * kCols), y = (2 * row + 1) * size.h / (2 * kRows);
                if (x == size.w / 4 + 20 && y == size.h / 4 + 20) continue;
                EXPECT_NEAR(lumaOf(blockColour(col + shift, row)), luma(x, y), 3) << col << "," << row;
            }
    }
    control.stopStreaming();
    EXPECT_EQ(0, phone.others_);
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
