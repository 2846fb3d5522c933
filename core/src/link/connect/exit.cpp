// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/connect/exit.hpp"

#include <condition_variable>
#include <mutex>

#include "core/src/base/countdown.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/connect/live_session.hpp"
#include "core/src/link/connect/session_registry.hpp"

namespace velorn::core::link::connect {

boost::asio::awaitable<void> link_end_sessions_at_exit(api::LinkApiClient client, std::vector<std::string> ids,
                                                       std::shared_ptr<std::atomic<bool>> stop) {
    for (auto& id : ids) {
        if (stop->load()) co_return;
        auto ended = co_await api::link_api_end_session(client, std::move(id), "shutdown");
        (void)ended;
    }
}

void link_shutdown_all(const std::shared_ptr<SessionRegistry>& registry) {
    if (!registry) return;
    std::vector<std::string> ids;
    for (auto& s : registry->shut_down()) {
        if (!s->session_id().starts_with("lan-")) ids.push_back(s->session_id());
        s->stop_now();
    }
    if (ids.empty() || !registry->env().api_access) return;
    auto access = registry->env().api_access();
    if (!access) return;

    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto task = ctx::core_spawn(link_end_sessions_at_exit(access->client, std::move(ids), stop));
    task.on_ready([done](const ctx::Joined<void>&) {
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    wait_on_clock(done->cv, lock, registry->clock(), registry->env().timings.exit_deadline, [&] { return done->done; });
    stop->store(true);  // the ids not handled by now are not ended
}

namespace {

boost::asio::awaitable<void> link_close_one(std::shared_ptr<LiveSession> session) {
    co_await session->close(session::CloseCause::local());
}

}  // namespace

void link_close_all(const std::shared_ptr<SessionRegistry>& registry, std::chrono::milliseconds limit) {
    if (!registry) return;
    auto sessions = registry->sessions();
    if (sessions.empty()) return;
    auto left = std::make_shared<Countdown>(sessions.size());
    for (auto& s : sessions) {
        ctx::core_spawn(link_close_one(std::move(s))).on_ready([left](const ctx::Joined<void>&) { left->done(); });
    }
    (void)left->wait(limit, registry->clock());
}

}  // namespace velorn::core::link::connect
