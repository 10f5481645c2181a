#pragma once
// The thread the host model lives on. The tray application runs it on its event loop; without
// the tray (and in tests) an Asio strand plays that part. post() may be called from any thread.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace host {

class MainThread {
public:
    virtual ~MainThread() = default;
    // Runs `task` on the main thread later, after the caller's current task has returned.
    virtual void post(std::function<void()> task) = 0;
};

class StrandMainThread final : public MainThread {
public:
    explicit StrandMainThread(const boost::asio::any_io_executor& executor)
        : strand_(boost::asio::make_strand(executor)) {}
    void post(std::function<void()> task) override { boost::asio::post(strand_, std::move(task)); }
    const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace host
