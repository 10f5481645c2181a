/*
 * Tells whether an HTTPS URL gives an HTTP answer, using one blocking HEAD request on an easy
 * handle made for that call. Failed set-up, connection, TLS or timeout all come back as false,
 * without the reason.
 */
#include "platform/linux/curl_reachability_probe.h"

#include <memory>

#include <curl/curl.h>

#include "platform/linux/curl_global.h"

namespace platform {

CurlReachabilityProbe::CurlReachabilityProbe() : CurlReachabilityProbe(Options{}) {}

CurlReachabilityProbe::CurlReachabilityProbe(Options options) : options_(std::move(options)) {}

bool CurlReachabilityProbe::answers(const std::string& url) {
    if (!initialiseCurl()) return false;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return false;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);  // HEAD
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Together with the next option this makes a new connection and closes it afterwards, so the
    // answer reflects the network now.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Velmora");
    if (options_.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.caFile->c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(nullptr, curl_slist_free_all);
    // Sends the connection to another host or port while the URL, and with it the Host header and
    // the certificate check, stays the same.
    if (options_.connectTo) {
        connectTo.reset(curl_slist_append(nullptr, options_.connectTo->c_str()));
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo.get());
    }
    if (curl_easy_perform(handle) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Any status counts, even 404 or 503; 0 means that none was received.
    return status > 0;
}

}  // namespace platform
