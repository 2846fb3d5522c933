#include "core/src/transfer/transfer_http.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/transfer/redirect_rules.hpp"

namespace velorn::core::transfer {

namespace asio = boost::asio;

bool aborted(const net::CancelToken& token) { return token && token->load(); }

asio::awaitable<bool> TimerSleeper::sleep(std::chrono::milliseconds how_long, net::CancelToken abort) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (!aborted(abort)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) co_return true;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
}

asio::awaitable<Result<net::HttpResponse>> send_following(net::HttpClient& client, net::HttpRequest request,
                                                          std::string domain) {
    request.follow_same_host_redirects = false;
    for (std::size_t redirects = 1;; ++redirects) {
        auto pending = client.send(request);
        auto joined = co_await ctx::async_join(std::move(pending));
        if (!joined) co_return fail("cancelled", joined.error().what);
        Result<net::HttpResponse> answer = std::move(*joined);
        if (!answer) co_return answer;
        const long s = answer->status;
        const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        const auto location = answer->header("location");
        if (!redirect || !location) co_return answer;
        const std::string next = resolve_location(request.url, *location);
        if (next.empty() || transfer_redirect_policy(redirects, next, domain) != RedirectStep::Follow) co_return answer;
        request.url = next;
        if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
            request.body_file.reset();
        }
    }
}

}  // namespace velorn::core::transfer
