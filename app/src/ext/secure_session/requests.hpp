#pragma once
// The service requests of secure sessions, streamed through the HTTP client so that neither a
// download nor an encrypted upload is held twice: the download of a stored file, bounded as it
// arrives, and requests whose body is sealed piece by piece as it is sent. Blocking: the callers run
// on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::app::ext::secure_session {

// Where the requests go and how long they may take (the whole request and its idle time).
struct SecureNet {
    core::net::HttpClient& client;
    const Clock& clock;
    std::chrono::milliseconds timeout{600'000};
};

struct SecureAnswer {
    long status = 0;
    std::string body;  // a 2xx download's body, else the answer's body (at most 1 MiB kept)
};

// GET `url` with the bearer token. A 2xx body past `max_body` bytes fails with "too_large" as soon as
// it is known (Content-Length, or the bytes received); `stop` (the Secure Area's lock signal) ends the
// transfer with "cancelled". Transport failures are the client's errors.
Result<SecureAnswer> secure_download(const SecureNet& net, const std::string& url, std::string_view token,
                                     std::uint64_t max_body, core::net::CancelToken stop);

// Writes the body piece by piece; false once the exchange ended early (the answer tells why).
using PieceWriter = std::function<bool(core::secure::area::ByteView piece)>;
// Error code of a body producer's failure, kept apart from transport failures.
inline constexpr std::string_view k_producer_failed = "producer_failed";

// Sends `request` (method, URL, headers set) with a body made by `produce` as it goes. A failure of
// `produce` ends the request and is answered with code k_producer_failed and its text as detail.
Result<SecureAnswer> secure_send_streamed(const SecureNet& net, core::net::HttpRequest request,
                                          const std::function<Result<>(const PieceWriter&)>& produce);

}  // namespace velorn::app::ext::secure_session
