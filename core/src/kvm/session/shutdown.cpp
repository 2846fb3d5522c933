#include "core/src/kvm/session/shutdown.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <future>
#include <memory>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::core::kvm::session {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

}  // namespace

boost::asio::awaitable<void> kvm_shutdown(KvmApiClient client, std::vector<std::string> ids,
                                          std::function<void(const std::string&)> ended,
                                          std::chrono::steady_clock::time_point deadline) {
    for (const auto& id : ids) {
        if (std::chrono::steady_clock::now() >= deadline) co_return;
        auto done = co_await kvm_api_end_session(client, id, "shutdown");
        const std::string shown = kvm_api_session_code(id).value_or("?");
        if (!done) {
            k_log.info("kvm: kapanışta oturum {} kapatma: {}", shown, done.error().code);
            continue;
        }
        k_log.info("kvm: kapanışta oturum {} kapatma: tamam", shown);
        if (ended) ended(id);
    }
}

bool kvm_shutdown_bounded(KvmApiClient client, std::vector<std::string> ids,
                          std::function<void(const std::string&)> ended, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto task = ctx::core_spawn(kvm_shutdown(std::move(client), std::move(ids), std::move(ended), deadline));
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    task.on_ready([finished](const ctx::Joined<void>&) { finished->set_value(); });
    return future.wait_until(deadline) == std::future_status::ready;
}

}  // namespace velorn::core::kvm::session
