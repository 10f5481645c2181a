/*
 * Carries out one HTTP exchange on the calling thread by driving a curl easy handle through a
 * multi handle, whose poll another thread can wake to cancel. send() checks the request, sets the
 * options and loops until curl reports the end; meanwhile the callbacks fill an Exchange on its
 * stack, from which the reply or the error is built. Multi handles are borrowed with takeMulti()
 * and returned with giveBackMulti(), and the idle list behind them, guarded by lock_, is what
 * concurrent exchanges share and change.
 */
#include "platform/linux/curl_http_client.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

#include "platform/linux/curl_global.h"

namespace platform {

namespace {

// Idle multi handles kept for reuse; more than this many exchanges at once is not expected.
constexpr std::size_t kIdleMultis = 8;

// The range test rejects controls, space, DEL and bytes outside ASCII, the list rejects
// separators: "X-Id" passes as a token, "X:Id" does not.
bool isTokenCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// The length 3 is given explicitly because a view made from the bare literal would stop at the
// NUL. A line break in a header value would begin another header line, and a NUL would cut the
// text short at c_str().
bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What the curl callbacks of one exchange fill.
struct Exchange {
    std::size_t maxBody = 0;
    // Lets send() tell a timeout while connecting from one while waiting for the answer.
    bool connected = false;  // a connection stood (made or reused) before the request went out
    bool tooLarge = false;
    HttpReply reply;
};

// curl calls this once the connection stands and before it sends the request; a result other than
// CURL_PREREQFUNC_OK would abort the transfer.
int onConnected(void* data, char*, char*, int, int) {
    static_cast<Exchange*>(data)->connected = true;
    return CURL_PREREQFUNC_OK;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// curl hands over one complete header line per call. Each path returns the full length, since any
// other count makes curl end the transfer with an error.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer's headers (100 Continue) are forgotten, and only a
        // final status counts as the reply.
        exchange.reply.headers.clear();
        exchange.reply.status = 0;
        const auto space = line.find(' ');
        int code = 0;
        if (space != std::string_view::npos) {
            // Reads at most three digits after the first space: "HTTP/1.1 204 No Content" has it
            // at index 8, so indexes 9 to 11 give 204. A non-digit among them resets the code to
            // 0.
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') {
                    code = 0;
                    break;
                }
                code = code * 10 + (line[i] - '0');
            }
        }
        if (code >= 200) exchange.reply.status = code;
        return length;
    }
    const auto body = trim(line);
    // The blank line that closes the headers ends here, so line.front() below has a character to
    // read.
    if (body.empty()) return length;
    if ((line.front() == ' ' || line.front() == '\t') && !exchange.reply.headers.empty()) {
        auto& value = exchange.reply.headers.back().second;  // an obsolete folded continuation
        value += ' ';
        value += body;
        return length;
    }
    // Only the first colon splits the line, so "Host: a:80" becomes "Host" and "a:80".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    exchange.reply.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
    return length;
}

// The size is checked before appending, so the body never grows past maxBody but may reach it.
// With a limit of 10 and 8 bytes held, a piece of 2 is taken; a piece of 3 is refused whole and
// the 8 bytes stay in the reply.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (exchange.reply.body.size() + length > exchange.maxBody) {
        exchange.tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    exchange.reply.body.append(data, length);
    return length;
}

// Keeps whatever part of the reply had arrived and adds the error to it.
HttpReply failure(HttpReply reply, HttpError::Kind kind, std::string message) {
    reply.error = HttpError{kind, std::move(message)};
    return reply;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {
    if (!initialiseCurl()) throw std::runtime_error("the HTTP client's TLS backend failed to initialise");
}

CurlHttpClient::~CurlHttpClient() {
    for (void* multi : idleMultis_) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

// Takes the handle given back last. With none idle it makes a new one outside the lock, and the
// result is null if curl cannot.
void* CurlHttpClient::takeMulti() {
    {
        std::lock_guard guard(lock_);
        if (!idleMultis_.empty()) {
            void* multi = idleMultis_.back();
            idleMultis_.pop_back();
            return multi;
        }
    }
    return curl_multi_init();
}

// Takes ownership of a multi handle that no longer has an easy handle attached. When the idle list
// is full the handle is destroyed, after the lock is released, so closing its connections does not
// hold up other exchanges.
void CurlHttpClient::giveBackMulti(void* multi) {
    {
        std::lock_guard guard(lock_);
        if (idleMultis_.size() < kIdleMultis) {
            idleMultis_.push_back(multi);
            return;
        }
    }
    curl_multi_cleanup(static_cast<CURLM*>(multi));
}

HttpReply CurlHttpClient::send(const HttpRequest& request, const Cancellation& cancel) {
    using Kind = HttpError::Kind;
    if (cancel.cancelled()) return failure({}, Kind::Cancelled, "the request was cancelled");
    if (!isToken(request.method)) return failure({}, Kind::Other, "the request method is not a valid token");
    if (holdsLineBreakOrNul(request.url))
        return failure({}, Kind::Other, "the URL holds a line break or NUL");

    // Declared before the easy handle and therefore freed after it, because curl keeps the pointer
    // to this list instead of copying it.
    HeaderList headers(nullptr, curl_slist_free_all);
    const auto addHeader = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return false;
        // A successful append to a non-empty list returns the same head, so ownership is released
        // first; reset() alone would free the list just extended. On failure the old list is
        // untouched and still owned.
        headers.release();
        headers.reset(grown);
        return true;
    };
    // Large bodies go out at once instead of after a "100 Continue" pause.
    if (!addHeader("Expect:")) return failure({}, Kind::Other, "out of memory");
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name)) return failure({}, Kind::Other, "a header name is not a valid token");
        if (holdsLineBreakOrNul(value))
            return failure({}, Kind::Other, "the value of header " + name + " holds a line break or NUL");
        // "name;" is curl's way of sending an empty header; "name:" would remove it.
        if (!addHeader(value.empty() ? name + ";" : name + ": " + value))
            return failure({}, Kind::Other, "out of memory");
    }

    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return failure({}, Kind::Other, "the HTTP client could not make a request");
    CURL* handle = easy.get();
    Exchange exchange;
    exchange.maxBody = options_.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Keeps curl's other schemes, such as file and ftp, out of reach of a request URL.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options_.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.caFile->c_str());
    // The asterisk matches every host, which also overrides proxies named in the environment.
    if (!options_.useProxy) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    // Without this, the proxy's own answer to CONNECT would reach onHeaderLine and its 200 would
    // be recorded as the reply's status.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops curl from using signals for timeouts, which is unsuitable with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);  // it would print the headers, keys included
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    if (options_.connectTimeout)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connectTimeout->count()));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // The explicit size lets the body contain NUL bytes. curl does not copy the data, so the
        // request must stay unchanged until the transfer is over.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        // CURLOPT_POSTFIELDS makes the request a POST; this replaces just the verb, for PUT,
        // DELETE or a GET with a body.
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Taken only after the checks above, so their early returns have no multi handle to give back.
    auto* multi = static_cast<CURLM*>(takeMulti());
    if (!multi) return failure({}, Kind::Other, "the HTTP client could not make a request");
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        giveBackMulti(multi);
        return failure({}, Kind::Other, "the HTTP client could not start the request");
    }

    bool cancelled = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    CURLMcode multiResult = CURLM_OK;
    {
        // Registered before the first look at cancelled(): a cancellation arriving between that
        // look and the poll still counts, because curl remembers a wake-up and the next poll
        // returns at once.
        Cancellation::Hook wake = cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
        while (!done) {
            if (cancel.cancelled()) {
                cancelled = true;
                break;
            }
            int running = 0;
            // Does whatever work is possible without waiting; completion is learned from the
            // messages below, not from the running count.
            multiResult = curl_multi_perform(multi, &running);
            if (multiResult != CURLM_OK) break;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            // Sleeps until there is socket activity, a curl timer is due, a wake-up comes or a
            // second has passed, then the loop looks at the cancellation again.
            multiResult = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (multiResult != CURLM_OK) break;
        }
    }  // the wake-up hook is gone before the multi handle can be reused or freed
    // The easy handle must leave the multi handle before either is reused or cleaned up.
    curl_multi_remove_handle(multi, handle);
    // A multi handle that reported an error is destroyed instead of being offered to the next
    // exchange.
    if (multiResult == CURLM_OK) {
        giveBackMulti(multi);
    } else {
        curl_multi_cleanup(multi);
    }

    HttpReply reply = std::move(exchange.reply);
    // Cancellation and multi errors are handled before `result`, which is still CURLE_OK when the
    // loop was left early and would pass for success.
    if (cancelled) return failure(std::move(reply), Kind::Cancelled, "the request was cancelled");
    if (multiResult != CURLM_OK)
        return failure(std::move(reply), Kind::Other, curl_multi_strerror(multiResult));
    if (result == CURLE_OK) {
        if (!reply.replied()) return failure(std::move(reply), Kind::Other, "no reply arrived");
        return reply;
    }
    std::string message =
        errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
    // Comes before the curl codes because onBody's refusal shows up merely as a write error, whose
    // text would not name the limit.
    if (exchange.tooLarge)
        return failure(std::move(reply), Kind::TooLarge,
                       "the reply is longer than " + std::to_string(options_.maxBodyBytes) + " bytes");
    // A timeout before onConnected ran, as when connectTimeout expires, is reported as Connect;
    // one while waiting for the answer is Timeout.
    if (result == CURLE_OPERATION_TIMEDOUT)
        return failure(std::move(reply), exchange.connected ? Kind::Timeout : Kind::Connect,
                       std::move(message));
    if (!reply.replied() && (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                             result == CURLE_COULDNT_RESOLVE_PROXY))
        return failure(std::move(reply), Kind::Connect, std::move(message));
    return failure(std::move(reply), Kind::Other, std::move(message));
}

}  // namespace platform
