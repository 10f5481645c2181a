// Screen streaming end to end on a private Xvfb, against ffmpeg's x11grab + libx264 in the same
// run, alternating: capture, scale, encode, chunk and seal to 1600x900 at 60 fps from a 1920x1080
// and a 3840x2160 screen whose picture changes every frame, from a still 1920x1080 screen, and
// from a 1920x1080 screen that is still but for a 600x400 region changing every frame ("typing").
// Then ours alone: a screen changing at 30 Hz streamed at 60 and at 30 fps (the same bit rate is
// asked of both), and bursts of a second of motion between seconds of a still desktop of text,
// each still spell ending in a refinement of the picture.
// ffmpeg runs twice: with the command line below as it stood ("ffmpeg_x11grab"), and set to our
// encoder's settings ("ffmpeg_matched": High profile with the 8x8 transform, no B-frames, key
// frames every 2 x fps and never on scene cuts, VBV at the bit rate with half a second of
// buffer, no look-ahead or macroblock tree, 4 slice threads instead of frame threads).
// Run by hand:
//   ./scripts/build.sh bench && build/bench/bench/host/host_screen_stream_bench
// Counters: fps sustained, CPU ms per frame (whole process / ffmpeg child; for ffmpeg per
// grabbed picture, its repeats left out, and per encoded picture beside it), CPU ms per tick of
// 1/60 s of wall time (what a screen that sends few pictures costs), mean and p95 ms from
// the grab to the last chunk handed to the transport, Mbit/s and bytes sent (sealed records, or
// ffmpeg's output), refinements of a still screen (how many, per still spell of the bursts, KB
// and encoding CPU ms each), luma PSNR of the decoded stream
// against the scaled source, and the machine's one-minute load average at the end of the case
// (the machine may be shared: CPU time per frame is the figure that load disturbs least).

#include "app/host/video_session_control.h"
#include "kit/frame.h"
#include "platform/linux/x11_screen_capturer.h"
#include "platform/linux/x264_encoder.h"

#include "bench/host/private_xvfb.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using bench_support::Xvfb;
using Clock = std::chrono::steady_clock;
const double kSeconds =
    std::getenv("VELMORA_BENCH_SECONDS") ? std::atof(std::getenv("VELMORA_BENCH_SECONDS")) : 8.0;
constexpr int kFps = 60;

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What changes on the screen: every 1/120 s; at 30 Hz; in a region; not at all; or a second of
// motion, then a second of a still desktop with text, over and over.
enum class Scene { moving, moving30, still, typing, bursts };

// The region that changes every frame in the typing scene.
constexpr int kTypingW = 600, kTypingH = 400;

// Keeps the screen changing: a textured picture twice the screen's width, scrolled across it
// server-side, with a flat "window" moving on top; in the typing scene only inside a 600x400
// region of the still screen. Runs in a child process so that its own CPU time is counted for
// neither contender.
class Animator {
public:
    Animator(const std::string& display, int w, int h, Scene scene) {
        pid_ = fork();
        if (pid_ == 0) {
            if (scene == Scene::typing)
                animateRegion(display, w, h);
            else
                animate(display, w, h, scene);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pixmap is uploaded
    }
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;
    ~Animator() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    static Pixmap texture(Display* dpy, GC gc, int w, int h) {
        Window root = DefaultRootWindow(dpy);
        Pixmap pixmap = XCreatePixmap(dpy, root, 2 * w, h, 24);
        std::vector<uint32_t> pixels(static_cast<size_t>(2 * w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 2 * w; ++x) {
                uint32_t r = (x * 255 / (2 * w)), g = (y * 255 / h), b = ((x / 24 + y / 24) % 2) ? 200 : 60;
                if ((x % 97) < 2 || (y % 53) < 2) r = g = b = 20;  // thin lines: text-like detail
                pixels[static_cast<size_t>(y) * 2 * w + x] = (r << 16) | (g << 8) | b;
            }
        XImage* image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), 2 * w, h, 32, 0);
        XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, 2 * w, h);
        image->data = nullptr;
        XDestroyImage(image);
        return pixmap;
    }

    static void animate(const std::string& display, int w, int h, Scene scene) {
        Display* dpy = XOpenDisplay(display.c_str());
        if (!dpy) return;
        Window root = DefaultRootWindow(dpy);
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        XWarpPointer(dpy, None, root, 0, 0, 0, 0, w / 3, h / 3);
        Pixmap pixmap = texture(dpy, gc, w, h);
        const int hz = scene == Scene::moving30 ? 30 : 120;
        const auto start = Clock::now();
        for (int frame = 0;; ++frame) {
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            if (scene == Scene::bursts && second % 2 == 1) {
                drawText(dpy, gc, w, h, frame);
                std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
            }
            XCopyArea(dpy, pixmap, root, gc, (frame * 8) % w, 0, w, h, 0, 0);
            XSetForeground(dpy, gc, 0xf0f0f0);
            XFillRectangle(dpy, root, gc, w / 8 + frame % 200, h / 6, w / 3, h / 3);
            XSync(dpy, False);
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / hz));
        }
    }

    // A desktop dense with text, another each time: paragraphs of words in the server's fixed
    // font, black on white, under a dark bar with white text.
    static void drawText(Display* dpy, GC gc, int w, int h, int seed) {
        Window root = DefaultRootWindow(dpy);
        XSetForeground(dpy, gc, 0xffffff);
        XFillRectangle(dpy, root, gc, 0, 0, w, h);
        XSetForeground(dpy, gc, 0x505a6e);
        XFillRectangle(dpy, root, gc, 0, 0, w, 24);
        for (int y = 17, row = 0; y < h; y += 18, ++row) {
            uint32_t state = static_cast<uint32_t>(seed * 1000 + row) * 2654435761u + 1;
            auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 16; };
            if (row % 7 == 6) continue;  // between paragraphs
            std::string words;
            const size_t length = static_cast<size_t>(w / 6) * (30 + next() % 50) / 100;
            while (words.size() < length) {
                for (uint32_t n = 2 + next() % 8; n > 0; --n) words.push_back(static_cast<char>('a' + next() % 26));
                words.push_back(' ');
            }
            XSetForeground(dpy, gc, row == 0 ? 0xffffff : 0x101010);
            XDrawString(dpy, root, gc, 4, y, words.data(), static_cast<int>(words.size()));
        }
        XSync(dpy, False);
    }

    // The still screen with the texture scrolling through a region at its centre.
    static void animateRegion(const std::string& display, int w, int h) {
        Display* dpy = XOpenDisplay(display.c_str());
        if (!dpy) return;
        Window root = DefaultRootWindow(dpy);
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        Pixmap pixmap = texture(dpy, gc, w, h);
        const int x = (w - kTypingW) / 2, y = (h - kTypingH) / 2;
        for (int frame = 0;; ++frame) {
            XCopyArea(dpy, pixmap, root, gc, (frame * 8) % w, 0, kTypingW, kTypingH, x, y);
            XSync(dpy, False);
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / 120));
        }
    }

    pid_t pid_ = -1;
};

// Records the grab time of each picture, keyed by its buffer, so the encoding side can tell how
// old the picture it encodes is.
struct Timing {
    std::mutex mutex;
    std::map<const uint8_t*, Clock::time_point> grabbed;
    Clock::time_point current;                 // grab time of the picture being encoded (encoding thread)
    std::vector<platform::I420Frame> sources;  // every 30th encoded picture, for PSNR
    int64_t encoded = 0;
    int64_t refined = 0;        // refinements of a still screen
    size_t refinedBytes = 0;    // what they came to
    double refinedCpuMs = 0;    // the encoding thread's CPU time for them
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

class TimedCapture : public platform::DisplayCapture {
public:
    TimedCapture(std::unique_ptr<platform::DisplayCapture> inner, Timing& t)
        : inner_(std::move(inner)), t_(t) {}
    platform::FrameStatus capture(platform::I420Frame& out) override {
        auto when = Clock::now();
        platform::FrameStatus status = inner_->capture(out);
        std::lock_guard lock(t_.mutex);
        t_.grabbed[out.data.data()] = when;
        return status;
    }

private:
    std::unique_ptr<platform::DisplayCapture> inner_;
    Timing& t_;
};

class TimedCapturer : public platform::ScreenCapturer {
public:
    TimedCapturer(const std::string& name, Timing& t) : inner_(name), t_(t) {}
    std::vector<platform::DisplayInfo> displays() override { return inner_.displays(); }
    std::unique_ptr<platform::DisplayCapture> open(const platform::DisplayInfo& d, int w, int h) override {
        return std::make_unique<TimedCapture>(inner_.open(d, w, h), t_);
    }

private:
    platform::X11ScreenCapturer inner_;
    Timing& t_;
};

class TimedEncoder : public platform::VideoEncoder {
public:
    TimedEncoder(std::unique_ptr<platform::VideoEncoder> inner, Timing& t)
        : inner_(std::move(inner)), t_(t) {}
    std::optional<platform::EncodedSample> encode(const platform::I420Frame& picture, int64_t pts,
                                                  bool keyframe) override {
        {
            std::lock_guard lock(t_.mutex);
            t_.current = t_.grabbed[picture.data.data()];
            if (t_.encoded++ % 30 == 0) t_.sources.push_back(picture);
        }
        return inner_->encode(picture, pts, keyframe);
    }
    std::optional<platform::EncodedSample> refine(int64_t pts, bool keyframe) override {
        const double cpu0 = threadCpuMs();
        auto sample = inner_->refine(pts, keyframe);
        std::lock_guard lock(t_.mutex);
        // The phone decodes a refinement as a picture: no source is kept for it, so the PSNR
        // compares the pictures after it with theirs.
        if (t_.encoded++ % 30 == 0) t_.sources.emplace_back();
        ++t_.refined;
        t_.refinedBytes += sample ? sample->data.size() : 0;
        t_.refinedCpuMs += threadCpuMs() - cpu0;
        return sample;
    }
    void setBitrate(int bitsPerSecond) override { inner_->setBitrate(bitsPerSecond); }

private:
    std::unique_ptr<platform::VideoEncoder> inner_;
    Timing& t_;
};

class TimedEncoders : public platform::VideoEncoderFactory {
public:
    // VELMORA_X264_PRESET picks another x264 preset, to compare.
    explicit TimedEncoders(Timing& t)
        : inner_(std::getenv("VELMORA_X264_PRESET")
                     ? platform::X264EncoderFactory(std::getenv("VELMORA_X264_PRESET"))
                     : platform::X264EncoderFactory()),
          t_(t) {}
    // VELMORA_X264_THREADS overrides the streamer's choice of slice threads, to compare.
    std::unique_ptr<platform::VideoEncoder> create(const platform::VideoEncoderSettings& s) override {
        platform::VideoEncoderSettings settings = s;
        if (const char* threads = std::getenv("VELMORA_X264_THREADS")) settings.threads = std::atoi(threads);
        return std::make_unique<TimedEncoder>(inner_.create(settings), t_);
    }

private:
    platform::X264EncoderFactory inner_;
    Timing& t_;
};

// The transport's side of the session: encode and seal every frame as the secure session does,
// note the time the last chunk of each access unit is handed over, and keep the stream.
class SealingSession : public host::VideoFrameSending {
public:
    SealingSession(Timing& t, const std::string& file) : t_(t), out_(file, std::ios::binary) {
        randombytes_buf(key_.data(), key_.size());
    }
    void sendFrame(kit::Frame frame, std::function<void()> done) override {
        kit::Bytes plain = codec_.encode(frame);
        std::vector<uint8_t> record(8 + plain.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
        std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
        ++counter_;
        for (int i = 0; i < 8; ++i) nonce[4 + i] = record[i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
        unsigned long long length = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(record.data() + 8, &length, plain.data(), plain.size(),
                                                  nullptr, 0, nullptr, nonce.data(), key_.data());
        bytes_ += record.size();
        if (auto chunk = frame.as<kit::VideoChunk>()) {
            if (auto joined = reassembler_.accept(*chunk)) {
                out_.write(reinterpret_cast<const char*>(joined->annexB.data()),
                           static_cast<std::streamsize>(joined->annexB.size()));
                std::lock_guard lock(t_.mutex);
                latencies_.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t_.current).count());
                videoBytes_ += joined->annexB.size();
            }
        }
        done();
    }

    Timing& t_;
    std::ofstream out_;
    kit::FrameCodec codec_;
    kit::VideoReassembler reassembler_;
    std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_KEYBYTES> key_{};
    uint64_t counter_ = 0;
    size_t bytes_ = 0, videoBytes_ = 0;
    std::vector<double> latencies_;
};

std::string runCapture(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    std::string out;
    FILE* pipe = popen((command + "2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Luma PSNR of decoded frames 0, 30, 60, ... of `file` against the pictures that were encoded.
double lumaPsnr(const std::string& file, const std::vector<platform::I420Frame>& sources) {
    if (sources.empty()) return 0;
    int w = sources[0].width, h = sources[0].height;
    std::string raw = file + ".y";
    runCapture({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", file, "-vf", "select=not(mod(n\\,30))",
                "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw});
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> frame(static_cast<size_t>(w) * h * 3 / 2);
    double squared = 0, count = 0;
    for (const auto& src : sources) {
        if (!in.read(frame.data(), static_cast<std::streamsize>(frame.size()))) break;
        if (src.data.empty()) continue;
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
            double d = static_cast<uint8_t>(frame[i]) - src.y()[i];
            squared += d * d;
        }
        count += static_cast<double>(w) * h;
    }
    std::filesystem::remove(raw);
    if (count == 0) return 0;
    double mse = squared / count;
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A still screen: the same textured picture, drawn once.
void drawStill(const std::string& display, int w, int h) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    for (int y = 0; y < h; y += 24)
        for (int x = 0; x < w; x += 24) {
            XSetForeground(dpy, gc, ((x / 24 + y / 24) % 2) ? 0xc8c8c8 : 0x3c3c3c);
            XFillRectangle(dpy, root, gc, x, y, 24, 24);
        }
    XWarpPointer(dpy, None, root, 0, 0, 0, 0, w / 3, h / 3);
    XSync(dpy, False);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
}

// Sets the scene up on the display; the animator, while it lives, keeps it changing.
void stage(std::optional<Animator>& animator, const std::string& display, int w, int h, Scene scene) {
    if (scene == Scene::still || scene == Scene::typing) drawStill(display, w, h);
    if (scene != Scene::still) animator.emplace(display, w, h, scene);
}

void BM_VelmoraStream(benchmark::State& state, int w, int h, Scene scene, int fps) {
    if (sodium_init() < 0) state.SkipWithError("sodium");
    Xvfb xvfb(w, h);
    std::optional<Animator> animator;
    stage(animator, xvfb.name(), w, h, scene);
    std::string file =
        std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()) + ".h264");
    for (auto _ : state) {
        Timing timing;
        TimedCapturer capturer(xvfb.name(), timing);
        TimedEncoders encoders(timing);
        SealingSession session(timing, file);
        host::VideoSessionControl control(session, capturer, encoders);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        auto t0 = Clock::now();
        control.startStreaming(fps);
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        control.stopStreaming();
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        session.out_.close();
        std::vector<double> lat = session.latencies_;
        std::sort(lat.begin(), lat.end());
        double frames = static_cast<double>(lat.size());
        state.SetIterationTime(elapsed);
        state.counters["fps"] = frames / elapsed;
        state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / frames : 0;
        state.counters["cpu_ms_per_tick"] = cpu * 1000 / (elapsed * kFps);
        state.counters["bytes_sent"] = static_cast<double>(session.bytes_);
        // What sharpening the screen each time it goes still costs: the refinements per still
        // spell of the bursts (one each other second), their KB and encoding CPU ms each.
        if (scene == Scene::bursts) state.counters["refined_per_still"] = timing.refined / (elapsed / 2);
        state.counters["refined"] = static_cast<double>(timing.refined);
        state.counters["refine_kb"] = timing.refined ? timing.refinedBytes / 1e3 / timing.refined : 0;
        state.counters["refine_cpu_ms"] = timing.refined ? timing.refinedCpuMs / timing.refined : 0;
        state.counters["lat_mean_ms"] = frames ? std::accumulate(lat.begin(), lat.end(), 0.0) / frames : 0;
        state.counters["lat_p95_ms"] = frames ? lat[static_cast<size_t>(0.95 * (frames - 1))] : 0;
        state.counters["mbps"] = session.videoBytes_ * 8 / elapsed / 1e6;
        state.counters["psnr_y"] = lumaPsnr(file, timing.sources);
        state.counters["load"] = loadAverage();
    }
    std::filesystem::remove(file);
}

void BM_FfmpegX11grab(benchmark::State& state, int w, int h, Scene scene, bool matched) {
    Xvfb xvfb(w, h);
    std::optional<Animator> animator;
    stage(animator, xvfb.name(), w, h, scene);
    std::string file =
        std::filesystem::temp_directory_path() / ("velmora-bench-ff-" + std::to_string(getpid()) + ".h264");
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        std::string seconds = std::to_string(kSeconds);
        auto t0 = Clock::now();
        const std::string input = xvfb.name() + ".0+0,0";
        // clang-format off
        std::vector<std::string> argv{"ffmpeg", "-y", "-f", "x11grab", "-framerate", "60", "-video_size", size,
                                      "-i", input, "-t", seconds, "-vf", "scale=1600:900,format=yuv420p",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                      "-profile:v", "high", "-bf", "0", "-g", "120", "-b:v", "6M"};
        // clang-format on
        if (matched) {
            // Our encoder's settings (platform/linux/x264_encoder.cpp, 60 fps, 6 Mbit/s).
            for (const char* a : {"-maxrate", "6M", "-bufsize", "3M", "-x264-params",
                                  "8x8dct=1:bframes=0:keyint=120:min-keyint=120:scenecut=0:rc-lookahead=0:"
                                  "mbtree=0:sliced-threads=1:threads=4"})
                argv.push_back(a);
        }
        for (const char* a : {"-f", "h264"}) argv.push_back(a);
        argv.push_back(file);
        const std::string log = file + ".log";
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            int stats = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 1);
            dup2(stats, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp("ffmpeg", args.data());
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        std::string count = runCapture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
        // When x11grab falls behind, ffmpeg repeats pictures to keep the output at 60 fps; the
        // repeats are encoded (cheaply, being copies) but were never grabbed: they are left out.
        double duplicated = 0;
        {
            std::ifstream stats(log);
            std::string text((std::istreambuf_iterator<char>(stats)), std::istreambuf_iterator<char>());
            if (auto at = text.rfind("dup="); at != std::string::npos)
                duplicated = std::atof(text.c_str() + at + 4);
        }
        std::filesystem::remove(log);
        const double encoded = std::atof(count.c_str());
        const double frames = std::max(encoded - duplicated, 0.0);
        state.SetIterationTime(elapsed);
        state.counters["fps"] = frames / elapsed;  // start-up included: x11grab falls behind in wall time
        state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / frames : 0;
        // As counted before repeats were known: every encoded picture, repeats included.
        state.counters["cpu_ms_per_encoded"] = encoded ? cpu * 1000 / encoded : 0;
        state.counters["cpu_ms_per_tick"] = cpu * 1000 / (elapsed * kFps);
        state.counters["bytes_sent"] = static_cast<double>(std::filesystem::file_size(file));
        state.counters["repeated"] = duplicated;
        state.counters["mbps"] = std::filesystem::file_size(file) * 8 / kSeconds / 1e6;
        state.counters["load"] = loadAverage();
    }
    std::filesystem::remove(file);
}

// Alternating: ours, ffmpeg as it stood, ffmpeg matched, twice at each size; then the still and
// the typing screen; then ours alone: a screen changing at 30 Hz in a 60 fps and in a 30 fps
// stream (the same Mbit/s is asked of both), and bursts of motion between still text.
const bool registered = [] {
    struct Case {
        int w, h;
        Scene scene;
    };
    for (const Case c : {Case{1920, 1080, Scene::moving}, Case{3840, 2160, Scene::moving},
                         Case{1920, 1080, Scene::still}, Case{1920, 1080, Scene::typing}}) {
        std::string size = std::to_string(c.w) + "x" + std::to_string(c.h) +
                           (c.scene == Scene::still    ? "/still"
                            : c.scene == Scene::typing ? "/typing"
                                                       : "");
        for (int round = 0; round < 2; ++round) {
            benchmark::RegisterBenchmark(("velmora/" + size).c_str(), BM_VelmoraStream, c.w, c.h, c.scene, kFps)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
            benchmark::RegisterBenchmark(("ffmpeg_x11grab/" + size).c_str(), BM_FfmpegX11grab, c.w, c.h,
                                         c.scene, false)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
            benchmark::RegisterBenchmark(("ffmpeg_matched/" + size).c_str(), BM_FfmpegX11grab, c.w, c.h,
                                         c.scene, true)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    struct Alone {
        const char* name;
        Scene scene;
        int fps;
    };
    for (int round = 0; round < 2; ++round)
        for (const Alone a : {Alone{"velmora/1920x1080/30hz@60fps", Scene::moving30, 60},
                              Alone{"velmora/1920x1080/30hz@30fps", Scene::moving30, 30},
                              Alone{"velmora/1920x1080/bursts", Scene::bursts, kFps}})
            benchmark::RegisterBenchmark(a.name, BM_VelmoraStream, 1920, 1080, a.scene, a.fps)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
