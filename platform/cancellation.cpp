#include "platform/cancellation.h"

namespace platform {

namespace {

class NeverCancelled final : public Cancellation {
public:
    bool cancelled() const override { return false; }
    Hook on_cancel(std::function<void()>) const override { return Hook(); }
};

}  // namespace

const Cancellation& Cancellation::none() {
    static const NeverCancelled never;
    return never;
}

}  // namespace platform
