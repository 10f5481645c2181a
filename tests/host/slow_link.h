#pragma once
// Phones on slow links, for the tests and the benchmark of what a phone sees on them: a screen
// that moves as a whole on an X display with a time code drawn into it, links whose receiving
// end reads its socket at a set speed through a 32 KB receive buffer (straight over TCP, or in
// front of the relay for the computer's relay connection), phones that note when each frame
// arrives and how long their pings wait, and the age of every picture a phone could decode.

#include "app/host/video_frame_sending.h"
#include "app/host/video_session_control.h"
#include "kit/relay_transport.h"
#include "platform/linux/x11_screen_capturer.h"
#include "platform/linux/x264_encoder.h"
#include "tests/kit/test_relay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "kit/frame.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/tcp_transport.h"
#include "kit/video_chunk.h"
#include "tests/kit/loopback.h"
#include "tests/support/process.h"

#include <X11/Xlib.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <numeric>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace slow_link {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The time code: a white and a black block, then kCodeBits blocks, the most significant bit
// first, white for 1; milliseconds since the test's start.
constexpr int kCodeBits = 20;
constexpr int kCodeBlock = 48;  // large enough to read at the lowest bit rate
// What a slow phone's socket can hold before its reading takes it.
constexpr int kPhoneReceiveBuffer = 32 * 1024;

inline void drawTimeCode(Display* dpy, Drawable on, GC gc, uint32_t ms) {
    for (int i = 0; i < kCodeBits + 2; ++i) {
        const bool white = i == 0 || (i >= 2 && ((ms >> (kCodeBits - 1 - (i - 2))) & 1));
        XSetForeground(dpy, gc, white ? 0xffffff : 0x000000);
        XFillRectangle(dpy, on, gc, i * kCodeBlock, 0, kCodeBlock, kCodeBlock);
    }
}

// The time code of a decoded picture `width` wide, from its luma; none when its markers are not there.
inline std::optional<uint32_t> readTimeCode(const std::string& picture, int width) {
    auto bit = [&](int i) {
        const int x = i * kCodeBlock + kCodeBlock / 2, y = kCodeBlock / 2;
        const int luma = static_cast<uint8_t>(picture[static_cast<size_t>(y) * width + x]);
        return luma >= 128;
    };
    if (!bit(0) || bit(1)) return std::nullopt;
    uint32_t code = 0;
    for (int i = 0; i < kCodeBits; ++i) code = (code << 1) | (bit(i + 2) ? 1u : 0u);
    return code;
}

// A screen that moves as a whole: a textured picture twice the screen's width scrolled across
// it at 30 Hz, with the time code on top, drawn by a thread of its own until stop(), which
// leaves it still with a last time code.
class MovingScreen {
public:
    MovingScreen(const std::string& display, int width, int height, Clock::time_point epoch)
        : dpy_(XOpenDisplay(display.c_str())), width_(width), height_(height), epoch_(epoch) {
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        const Window root = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root, 0, nullptr);
        texture_ = XCreatePixmap(dpy_, root, static_cast<unsigned>(2 * width), static_cast<unsigned>(height),
                                 static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))));
        uint32_t state = 12345;
        auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
        XSetForeground(dpy_, gc_, 0xf0f0f0);
        XFillRectangle(dpy_, texture_, gc_, 0, 0, static_cast<unsigned>(2 * width), static_cast<unsigned>(height));
        for (int i = 0; i < 2 * width * height / 900; ++i) {
            XSetForeground(dpy_, gc_, next() & 0xffffff);
            XFillRectangle(dpy_, texture_, gc_, static_cast<int>(next() % (2 * width)),
                           static_cast<int>(next() % height), 6 + next() % 40, 6 + next() % 30);
        }
        XSetForeground(dpy_, gc_, 0x101010);
        for (int y = 12; y < height; y += 16) {
            std::string words;
            while (words.size() < static_cast<size_t>(2 * width / 6)) words.push_back(static_cast<char>('a' + next() % 26));
            XDrawString(dpy_, texture_, gc_, 0, y, words.data(), static_cast<int>(words.size()));
        }
        frame_ = XCreatePixmap(dpy_, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                               static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))));
        XWarpPointer(dpy_, None, root, 0, 0, 0, 0, width - 1, height - 1);
        draw(offset_, now());  // the first picture any capture finds has its time code
        thread_ = std::thread([this] { move(); });
    }
    ~MovingScreen() {
        stop();
        XFreePixmap(dpy_, texture_);
        XFreePixmap(dpy_, frame_);
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }

    // Stops the motion and draws the still screen; its time code.
    uint32_t stop() {
        if (thread_.joinable()) {
            moving_ = false;
            thread_.join();
            stillCode_ = now();
            draw(offset_ + 97, stillCode_);
        }
        return stillCode_;
    }

    uint32_t now() const {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count());
    }

private:
    void move() {
        auto tick = Clock::now();
        while (moving_) {
            offset_ = (offset_ + 12) % width_;
            draw(offset_, now());
            tick += 33ms;
            std::this_thread::sleep_until(tick);
            if (Clock::now() > tick + 100ms) tick = Clock::now();
        }
    }
    // The picture is put together off screen and shown in one request: a capture never finds
    // the time code half drawn.
    void draw(int offset, uint32_t code) {
        const auto w = static_cast<unsigned>(width_), h = static_cast<unsigned>(height_);
        XCopyArea(dpy_, texture_, frame_, gc_, offset, 0, w, h, 0, 0);
        drawTimeCode(dpy_, frame_, gc_, code);
        XCopyArea(dpy_, frame_, DefaultRootWindow(dpy_), gc_, 0, 0, w, h, 0, 0);
        XSync(dpy_, False);
    }

    Display* dpy_;
    GC gc_ = nullptr;
    Pixmap texture_ = 0;
    Pixmap frame_ = 0;
    int width_, height_;
    Clock::time_point epoch_;
    int offset_ = 0;
    uint32_t stillCode_ = 0;
    std::atomic<bool> moving_{true};
    std::thread thread_;
};

// Copies what arrives on `slow` to `fast`, reading `slow` at `bytesPerSecond` at most, and what
// arrives on `fast` back to `slow` at once. Owns both descriptors; stops when either end closes.
class ThrottledPipe {
public:
    ThrottledPipe(int slow, int fast, double bytesPerSecond)
        : slow_(slow), fast_(fast), rate_(bytesPerSecond) {
        forward_ = std::thread([this] { carrySlowly(); });
        back_ = std::thread([this] { carry(fast_, slow_); });
    }
    ~ThrottledPipe() {
        stopping_ = true;
        ::shutdown(slow_, SHUT_RDWR);
        ::shutdown(fast_, SHUT_RDWR);
        forward_.join();
        back_.join();
        ::close(slow_);
        ::close(fast_);
    }
    ThrottledPipe(const ThrottledPipe&) = delete;
    ThrottledPipe& operator=(const ThrottledPipe&) = delete;

    // Bytes read from the slow end so far.
    uint64_t carried() const { return carried_; }

private:
    static bool writeAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // Tokens of rate_ bytes a second, at most a tenth of a second's worth saved up.
    void carrySlowly() {
        std::vector<char> buffer(64 * 1024);
        double tokens = 0;
        auto last = Clock::now();
        while (!stopping_) {
            std::this_thread::sleep_for(5ms);
            const auto now = Clock::now();
            tokens = std::min(tokens + rate_ * std::chrono::duration<double>(now - last).count(), rate_ / 10);
            last = now;
            while (tokens >= 1) {
                const size_t want = std::min(buffer.size(), static_cast<size_t>(tokens));
                const ssize_t n = ::recv(slow_, buffer.data(), want, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (n <= 0 || !writeAll(fast_, buffer.data(), static_cast<size_t>(n))) return shut();
                tokens -= static_cast<double>(n);
                carried_ += static_cast<uint64_t>(n);
            }
        }
    }
    void carry(int from, int to) {
        std::vector<char> buffer(64 * 1024);
        while (!stopping_) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !writeAll(to, buffer.data(), static_cast<size_t>(n))) return shut();
        }
    }
    void shut() {
        ::shutdown(slow_, SHUT_RDWR);
        ::shutdown(fast_, SHUT_RDWR);
    }

    int slow_, fast_;
    double rate_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> carried_{0};
    std::thread forward_, back_;
};

inline int connectTo(uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    return fd;
}

// The two transports of one phone's local link whose phone reads at `bytesPerSecond`: the
// computer's (an accepted socket, as its listener has) and the phone's, with the throttle
// between them reading the computer's connection.
struct SlowTcpLink {
    std::shared_ptr<kit::TcpTransport> computer;
    std::shared_ptr<kit::TcpTransport> phone;
    std::unique_ptr<ThrottledPipe> pipe;
};

inline SlowTcpLink slowTcpLink(boost::asio::io_context& io, double bytesPerSecond) {
    auto acceptor = kit_test::loopbackAcceptor(io);
    const int slowEnd = connectTo(acceptor.local_endpoint().port(), kPhoneReceiveBuffer);
    auto computerSocket = acceptor.accept();
    auto phoneSockets = kit_test::connectedSockets(io);
    SlowTcpLink link;
    link.computer = std::make_shared<kit::TcpTransport>(std::move(computerSocket));
    link.phone = std::make_shared<kit::TcpTransport>(std::move(phoneSockets.dialled));
    link.pipe = std::make_unique<ThrottledPipe>(slowEnd, phoneSockets.accepted.release(), bytesPerSecond);
    kit_test::runSync(io.get_executor(), link.computer->start());
    kit_test::runSync(io.get_executor(), link.phone->start());
    return link;
}

// A port on 127.0.0.1 in front of `targetPort`: the first connection to it is read at
// `bytesPerSecond` through a 32 KB receive buffer and carried to the target.
class SlowFront {
public:
    SlowFront(uint16_t targetPort, double bytesPerSecond) : target_(targetPort), rate_(bytesPerSecond) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int buffer = kPhoneReceiveBuffer;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            while (!stopping_) {
                if (::poll(&p, 1, 100) <= 0) continue;
                const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) continue;
                const int one = 1;
                ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard lock(mutex_);
                pipe_ = std::make_unique<ThrottledPipe>(accepted, connectTo(target_), rate_);
                return;
            }
        });
    }
    ~SlowFront() {
        stopping_ = true;
        acceptor_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    uint16_t target_;
    double rate_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::unique_ptr<ThrottledPipe> pipe_;
    std::thread acceptor_;
};

// The computer's end of a phone's session as far as video and pings go: chunks leave through
// the session as the session runner sends them, and each ping is answered with its pong.
class ComputerEnd : public host::VideoFrameSending {
public:
    ComputerEnd(boost::asio::any_io_executor executor, std::shared_ptr<kit::SecureSession> session)
        : executor_(std::move(executor)), session_(std::move(session)) {
        boost::asio::co_spawn(executor_, answerPings(session_), boost::asio::detached);
    }
    void sendFrame(kit::Frame frame, std::function<void()> done) override {
        boost::asio::co_spawn(executor_, sendOne(session_, std::move(frame)),
                              [done = std::move(done)](std::exception_ptr) { done(); });
    }

private:
    static boost::asio::awaitable<void> sendOne(std::shared_ptr<kit::SecureSession> session, kit::Frame frame) {
        co_await session->send(std::move(frame));
    }
    static boost::asio::awaitable<void> answerPings(std::shared_ptr<kit::SecureSession> session) {
        try {
            for (;;) {
                kit::Frame frame = co_await session->receiveFrame();
                if (auto control = frame.as<kit::ControlFrame>())
                    if (auto ping = control->as<kit::ControlFrame::Ping>())
                        co_await session->send(kit::Frame(kit::ControlFrame(kit::ControlFrame::Pong{ping->nonce})));
            }
        } catch (const std::exception&) {
            // The session ended.
        }
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<kit::SecureSession> session_;
};

// A frame as the phone joined it, and when.
struct Arrival {
    uint32_t frameID = 0;
    bool isKeyframe = false;
    int width = 0, height = 0;
    std::vector<uint8_t> annexB;
    Clock::time_point at;
};

// The phone's end: joins the video chunks it receives and notes when each frame arrives; pings
// the computer every `pingEvery` (when set) and notes how long each pong took.
class PhoneEnd {
public:
    PhoneEnd(boost::asio::any_io_executor executor, std::shared_ptr<kit::SecureSession> session,
             std::optional<std::chrono::milliseconds> pingEvery = std::nullopt)
        : session_(std::move(session)), state_(std::make_shared<State>()) {
        boost::asio::co_spawn(executor, receive(session_, state_), boost::asio::detached);
        if (pingEvery) {
            pinger_ = std::thread([this, every = *pingEvery, executor] {
                for (uint32_t nonce = 1; !state_->stopping; ++nonce) {
                    {
                        std::lock_guard lock(state_->mutex);
                        state_->pingsSent[nonce] = Clock::now();
                    }
                    boost::asio::co_spawn(executor, sendPing(session_, nonce), boost::asio::detached);
                    std::this_thread::sleep_for(every);
                }
            });
        }
    }
    ~PhoneEnd() {
        state_->stopping = true;
        if (pinger_.joinable()) pinger_.join();
        session_->close();
    }

    std::vector<Arrival> arrivals() {
        std::lock_guard lock(state_->mutex);
        return state_->arrivals;
    }
    // How long each ping waited for its pong; a ping still unanswered counts as waiting until now.
    std::vector<double> pingSeconds() {
        std::lock_guard lock(state_->mutex);
        std::vector<double> out;
        for (const auto& [nonce, sent] : state_->pingsSent) {
            const auto answered = state_->pongs.find(nonce);
            out.push_back(std::chrono::duration<double>(
                              (answered != state_->pongs.end() ? answered->second : Clock::now()) - sent)
                              .count());
        }
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Arrival> arrivals;
        std::map<uint32_t, Clock::time_point> pingsSent, pongs;
        std::atomic<bool> stopping{false};
    };
    static boost::asio::awaitable<void> sendPing(std::shared_ptr<kit::SecureSession> session, uint32_t nonce) {
        try {
            co_await session->send(kit::Frame(kit::ControlFrame(kit::ControlFrame::Ping{nonce})));
        } catch (const std::exception&) {
        }
    }
    static boost::asio::awaitable<void> receive(std::shared_ptr<kit::SecureSession> session,
                                                std::shared_ptr<State> state) {
        kit::VideoReassembler reassembler;
        try {
            for (;;) {
                kit::Frame frame = co_await session->receiveFrame();
                const auto now = Clock::now();
                if (auto chunk = frame.as<kit::VideoChunk>()) {
                    if (auto joined = reassembler.accept(*chunk)) {
                        std::lock_guard lock(state->mutex);
                        state->arrivals.push_back({chunk->frameID, joined->isKeyframe, joined->width,
                                                   joined->height, std::move(joined->annexB), now});
                    }
                } else if (auto control = frame.as<kit::ControlFrame>()) {
                    if (auto pong = control->as<kit::ControlFrame::Pong>()) {
                        std::lock_guard lock(state->mutex);
                        state->pongs.emplace(pong->nonce, now);
                    }
                }
            }
        } catch (const std::exception&) {
            // The session ended.
        }
    }

    std::shared_ptr<kit::SecureSession> session_;
    std::shared_ptr<State> state_;
    std::thread pinger_;
};

// A picture the phone could decode: its time code and when its frame arrived.
struct Picture {
    Clock::time_point arrived;
    std::optional<uint32_t> code;
};

// The frames the phone can decode (a key frame, and each frame that follows one it could decode
// without a gap in the frame ids), decoded by ffmpeg, with their time codes.
inline std::vector<Picture> decodablePictures(const std::vector<Arrival>& arrivals, const std::filesystem::path& file) {
    std::vector<const Arrival*> decodable;
    const Arrival* previous = nullptr;
    bool chain = false;
    for (const Arrival& a : arrivals) {
        chain = a.isKeyframe || (chain && previous && a.frameID == previous->frameID + 1);
        if (chain) decodable.push_back(&a);
        previous = &a;
    }
    if (decodable.empty()) return {};
    const int width = decodable.front()->width;
    {
        std::ofstream out(file, std::ios::binary);
        for (const Arrival* a : decodable)
            out.write(reinterpret_cast<const char*>(a->annexB.data()), static_cast<std::streamsize>(a->annexB.size()));
    }
    // Only the strip with the time code is kept, in grey: whole pictures of a minute's stream
    // would take gigabytes of the disk.
    const auto raw = file.string() + ".strip";
    const auto decoded = test_support::runProcess(
        {"ffmpeg", "-v", "error", "-f", "h264", "-i", file.string(), "-fps_mode", "passthrough", "-vf",
         "crop=iw:" + std::to_string(kCodeBlock) + ":0:0", "-f", "rawvideo", "-pix_fmt", "gray", "-y", raw});
    if (decoded.exitCode != 0) throw std::runtime_error("ffmpeg: " + decoded.output);
    const std::string all = test_support::readFile(raw);
    std::filesystem::remove(raw);
    const size_t size = static_cast<size_t>(width) * kCodeBlock;
    if (all.size() != size * decodable.size())
        throw std::runtime_error("ffmpeg decoded " + std::to_string(all.size() / size) + " pictures of " +
                                 std::to_string(decodable.size()));
    std::vector<Picture> pictures;
    for (size_t i = 0; i < decodable.size(); ++i)
        pictures.push_back({decodable[i]->at, readTimeCode(all.substr(i * size, size), width)});
    return pictures;
}

// Where the phones reach the computer.
enum class Road { tcp, relay };

struct Scenario {
    Road road = Road::tcp;
    double slowBytesPerSecond = 100'000;
    bool fastPhone = true;                    // a second phone at full speed beside the slow one
    std::chrono::seconds motion{20};          // how long the screen moves
    std::chrono::seconds still{8};            // how long it then stays still
    std::chrono::seconds settled{10};         // ages count from this long after the start
    int width = 1280, height = 720;
};

struct Figures {
    std::vector<double> ages;          // seconds, of the slow phone's decodable pictures from `settled` on
    size_t slowPictures = 0;           // all its decodable pictures
    size_t unreadable = 0;             // decodable pictures whose time code could not be read
    std::optional<double> stillAfter;  // seconds from the still screen until the slow phone held it
    double fastPicturesPerSecond = 0;  // the fast phone's, from 2 s into the motion to its end
    double worstPing = 0;              // the fast phone's slowest pong, seconds
    uint64_t slowBytes = 0;            // what the slow link carried

    double median() const {
        if (ages.empty()) return 0;
        auto sorted = ages;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double worst() const { return ages.empty() ? 0 : *std::max_element(ages.begin(), ages.end()); }
};

// One phone's link: the computer's transport and the phone's, and whatever carries between them.
struct Link {
    std::shared_ptr<kit::Transport> computer, phone;
    std::shared_ptr<void> between;
};

inline std::shared_ptr<kit::SecureSession> sessionOver(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<kit::Transport> transport,
                                                       const kit::SessionKeys& keys) {
    return kit::SecureSession::create(executor, std::move(transport), std::make_unique<kit::AEADChannel>(keys));
}

// Runs the scenario: the screen moves, both phones watch it at 30 fps, then the screen stays
// still; the figures of what the phones got.
inline Figures watchMovingScreen(const Scenario& scenario) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    test_support::TempDir dir;
    test_support::VirtualDisplay display(scenario.width, scenario.height);
    kit_test::IoThreads io(4);

    std::optional<kit_test::TestRelay> relay;
    std::vector<Link> links;
    auto startBoth = [&](Link& link) {
        auto a = kit_test::spawn(io.executor(), link.computer->start());
        auto b = kit_test::spawn(io.executor(), link.phone->start());
        if (!kit_test::finishesWithin(a) || !kit_test::finishesWithin(b)) throw std::runtime_error("no link");
        a.get();
        b.get();
    };
    std::shared_ptr<ThrottledPipe> pipe;
    if (scenario.road == Road::tcp) {
        auto slow = slowTcpLink(io.io(), scenario.slowBytesPerSecond);
        pipe = std::shared_ptr<ThrottledPipe>(std::move(slow.pipe));
        links.push_back({slow.computer, slow.phone, pipe});
        auto fast = kit_test::connectedTransports(io.io());
        links.push_back({fast.accepted, fast.dialled, nullptr});
    } else {
        std::filesystem::create_directories(dir / "certificates");
        std::filesystem::create_directories(dir / "relay");
        const auto certificates = test_support::makeTestCertificates(dir / "certificates");
        ::setenv("SSL_CERT_FILE", certificates.caCertificate.c_str(), 1);
        relay.emplace(dir / "relay", kit_test::TestRelay::Tls{certificates.serverCertificate, certificates.serverKey});
        auto front = std::make_shared<SlowFront>(relay->port(), scenario.slowBytesPerSecond);
        const std::vector<uint8_t> slowToken(16, 0x51), fastToken(16, 0xfa);
        links.push_back({std::make_shared<kit::RelayTransport>(
                             io.executor(), "wss://localhost:" + std::to_string(front->port()) + "/ws", slowToken),
                         std::make_shared<kit::RelayTransport>(io.executor(), relay->url("wss", "localhost"), slowToken),
                         front});
        links.push_back({std::make_shared<kit::RelayTransport>(io.executor(), relay->url("wss", "localhost"), fastToken),
                         std::make_shared<kit::RelayTransport>(io.executor(), relay->url("wss", "localhost"), fastToken),
                         nullptr});
        for (auto& link : links) startBoth(link);
    }
    if (!scenario.fastPhone) links.pop_back();

    platform::X11ScreenCapturer capturer(display.name());
    platform::X264EncoderFactory encoders;
    const auto epoch = Clock::now();
    MovingScreen screen(display.name(), scenario.width, scenario.height, epoch);

    std::vector<std::shared_ptr<kit::SecureSession>> computerSessions;
    std::vector<std::unique_ptr<ComputerEnd>> computers;
    std::vector<std::unique_ptr<PhoneEnd>> phones;
    std::vector<std::unique_ptr<host::VideoSessionControl>> videos;
    for (size_t i = 0; i < links.size(); ++i) {
        const auto keys = kit_test::mirroredKeys();
        computerSessions.push_back(sessionOver(io.executor(), links[i].computer, keys.computer));
        computers.push_back(std::make_unique<ComputerEnd>(io.executor(), computerSessions.back()));
        phones.push_back(std::make_unique<PhoneEnd>(io.executor(), sessionOver(io.executor(), links[i].phone, keys.phone),
                                                    i == 1 ? std::optional(100ms) : std::nullopt));
        videos.push_back(std::make_unique<host::VideoSessionControl>(*computers.back(), capturer, encoders));
    }
    const auto start = Clock::now();
    for (auto& video : videos) video->startStreaming(30);
    std::this_thread::sleep_for(scenario.motion);
    const uint32_t stillCode = screen.stop();
    const auto stillAt = Clock::now();
    std::this_thread::sleep_for(scenario.still);
    // A ping still unanswered now counts as waiting until now.
    const auto pings = phones.size() > 1 ? phones[1]->pingSeconds() : std::vector<double>{};
    for (auto& video : videos) video->stopStreaming();

    Figures figures;
    if (pipe) figures.slowBytes = pipe->carried();
    const auto slowPictures = decodablePictures(phones[0]->arrivals(), dir / "slow.h264");
    figures.slowPictures = slowPictures.size();
    const auto motionEnd = start + scenario.motion;
    for (const Picture& p : slowPictures) {
        if (!p.code) {
            ++figures.unreadable;
            continue;
        }
        const auto drawn = epoch + std::chrono::milliseconds(*p.code);
        if (p.arrived >= start + scenario.settled && drawn < motionEnd)
            figures.ages.push_back(std::chrono::duration<double>(p.arrived - drawn).count());
    }
    // The still screen is held from the first picture that shows it, as long as none after it
    // shows anything else.
    for (auto p = slowPictures.rbegin(); p != slowPictures.rend() && p->code == stillCode; ++p)
        figures.stillAfter = std::chrono::duration<double>(p->arrived - stillAt).count();
    if (phones.size() > 1) {
        const auto from = start + 2s;
        const auto arrivals = phones[1]->arrivals();
        const auto counted = std::count_if(arrivals.begin(), arrivals.end(),
                                           [&](const Arrival& a) { return a.at >= from && a.at < motionEnd; });
        figures.fastPicturesPerSecond =
            static_cast<double>(counted) / std::chrono::duration<double>(motionEnd - from).count();
        if (!pings.empty()) figures.worstPing = *std::max_element(pings.begin(), pings.end());
    }
    videos.clear();
    phones.clear();
    for (auto& session : computerSessions) session->close();
    computers.clear();
    if (scenario.road == Road::relay) ::unsetenv("SSL_CERT_FILE");
    return figures;
}

}  // namespace slow_link
