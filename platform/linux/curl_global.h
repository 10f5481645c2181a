#pragma once
// libcurl's process-wide set-up, done once before the first handle is made. Any thread.

namespace platform {

// True when libcurl (and its TLS library) initialised; the answer of the first call is kept.
bool initialiseCurl();

}  // namespace platform
