#include "core/src/kvm/session/refresh_tasks.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::kvm::session {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// Waits until `deadline` on `clock` (nothing ends the wait early).
boost::asio::awaitable<void> refresh_pause(const Clock& clock, Instant deadline) {
    if (clock.now() >= deadline) co_return;
    ctx::Completer<void> never;
    auto waiting = ctx::wait_until(never.pending(), clock, deadline);
    (void)co_await std::move(waiting);
}

boost::asio::awaitable<bool> devices_refresh_at(std::function<Result<KvmApiClient>()> client,
                                                std::function<void(std::vector<nlohmann::json>)> store,
                                                const Clock& clock, Instant deadline) {
    co_await refresh_pause(clock, deadline);
    auto made = client ? client() : Result<KvmApiClient>(fail("not_ready"));
    if (!made) co_return false;
    auto list = co_await kvm_api_list_devices(*made);
    if (!list) co_return false;
    if (store) store(std::move(*list));
    co_return true;
}

boost::asio::awaitable<std::optional<nlohmann::json>> layout_reload_at(
    std::function<Result<KvmApiClient>()> client,
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(KvmApiClient)> load, const Clock& clock,
    Instant deadline) {
    co_await refresh_pause(clock, deadline);
    auto made = client ? client() : Result<KvmApiClient>(fail("not_ready"));
    if (!made || !load) co_return std::nullopt;
    auto loading = load(std::move(*made));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::nullopt;
    co_return std::move(*loaded);
}

}  // namespace

// The delays count from the call, not from when the task first runs.
boost::asio::awaitable<bool> kvm_devices_refresh_task(std::function<Result<KvmApiClient>()> client,
                                                      std::function<void(std::vector<nlohmann::json>)> store,
                                                      const Clock& clock, std::chrono::milliseconds delay) {
    return devices_refresh_at(std::move(client), std::move(store), clock, clock.now() + delay);
}

boost::asio::awaitable<std::optional<nlohmann::json>> kvm_layout_reload_task(
    std::function<Result<KvmApiClient>()> client,
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(KvmApiClient)> load, const Clock& clock,
    std::chrono::milliseconds delay) {
    return layout_reload_at(std::move(client), std::move(load), clock, clock.now() + delay);
}

std::chrono::milliseconds kvm_layout_reload_delay(std::optional<std::chrono::steady_clock::time_point> last_finished,
                                                  std::chrono::steady_clock::time_point now) {
    if (!last_finished) return std::chrono::milliseconds::zero();
    if (*last_finished > now) return k_layout_reload_spacing;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_finished);
    if (since >= k_layout_reload_spacing) return std::chrono::milliseconds::zero();
    return std::chrono::duration_cast<std::chrono::milliseconds>(k_layout_reload_spacing) - since;
}

}  // namespace velorn::core::kvm::session
