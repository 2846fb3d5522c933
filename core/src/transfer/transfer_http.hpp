#pragma once
// Sending transfer requests: redirects followed only by the transfer rule, and waits that an abort
// cuts short. Used from coroutines on the core runtime.

#include <utility>  // before Boost 1.74 coroutine headers

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::core::transfer {

// Waits between attempts. The real one waits on a runtime timer; tests use one that returns at once.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // False when `abort` was set before the wait ended.
    virtual boost::asio::awaitable<bool> sleep(std::chrono::milliseconds how_long, net::CancelToken abort) = 0;
};

class TimerSleeper final : public Sleeper {
public:
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds how_long, net::CancelToken abort) override;
};

// Sends `request` on `client`, following 3xx answers with a Location while
// transfer_redirect_policy allows (at most four, only to `domain`'s https addresses); a redirect not
// followed is the answer. `request.cancel` aborts it.
boost::asio::awaitable<Result<net::HttpResponse>> send_following(net::HttpClient& client, net::HttpRequest request,
                                                                 std::string domain);

bool aborted(const net::CancelToken& token);

}  // namespace velorn::core::transfer
