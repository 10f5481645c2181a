#pragma once
// What the host model needs of the local-network listener: advertise this computer under a name
// and hand over each connection a phone opens. Called on the main thread.

#include "kit/transport.h"

#include <functional>
#include <memory>
#include <string>

namespace host {

class LocalListening {
public:
    // Called for each accepted connection (not yet started: the accepter starts it), on any thread.
    using TransportHandler = std::function<void(std::shared_ptr<kit::Transport>)>;

    virtual ~LocalListening() = default;
    // Starts listening and advertising. Throws std::exception with a readable text on failure.
    virtual void start(const std::string& instanceName, TransportHandler onTransport) = 0;
};

}  // namespace host
