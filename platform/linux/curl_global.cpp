/*
 * Runs libcurl's global set-up once, inside a function-local static, and keeps its result.
 */
#include "platform/linux/curl_global.h"

#include <curl/curl.h>

namespace platform {

bool initialiseCurl() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

}  // namespace platform
