#pragma once
// An HTTP client for tests that never touches the network: it answers from a queue of prepared
// replies (the last one repeats; none queued: 200 with "{}") and records every request. Any
// thread.

#include <deque>
#include <mutex>
#include <vector>

#include "platform/http_client.h"

namespace platform {

class FakeHttpClient final : public HttpClient {
public:
    using HttpClient::send;
    HttpReply send(const HttpRequest& request, const Cancellation& cancel) override {
        std::lock_guard guard(lock_);
        sent_.push_back(request);
        if (cancel.cancelled()) {
            HttpReply reply;
            reply.error = HttpError{HttpError::Kind::Cancelled, "the request was cancelled"};
            return reply;
        }
        if (replies_.empty()) {
            HttpReply reply;
            reply.status = 200;
            reply.body = "{}";
            return reply;
        }
        HttpReply reply = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
        return reply;
    }

    void queue(HttpReply reply) {
        std::lock_guard guard(lock_);
        replies_.push_back(std::move(reply));
    }
    std::vector<HttpRequest> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }

private:
    mutable std::mutex lock_;
    std::deque<HttpReply> replies_;
    std::vector<HttpRequest> sent_;
};

}  // namespace platform
