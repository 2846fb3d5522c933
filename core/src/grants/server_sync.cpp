#include "core/src/grants/server_sync.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/files.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/peer_lookup.hpp"
#include "core/src/grants/server_push.hpp"

namespace velorn::core::grants {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(d);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<void> sync_task() {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    // The waker holds the timer weakly: once the runtime is gone with this task, notices do nothing.
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    grants_sync_trigger().set_waker([ex, weak] {
        if (auto t = weak.lock()) boost::asio::post(ex, [t] { t->cancel(); });
    });
    std::chrono::seconds previous = 5s;
    for (;;) {
        auto outcome = co_await grants_sync_cycle();
        const bool missing =
            device_directory().with([](const DirectoryData& d) { return d.server_status == "missing"; });
        previous = next_sync_delay(outcome, missing, previous);
        bool woken = grants_sync_trigger().take();
        if (!woken) {
            timer->expires_after(previous);
            boost::system::error_code ec;
            co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            woken = grants_sync_trigger().take();
        }
        if (woken) {
            co_await sleep_for(2s);
            (void)grants_sync_trigger().take();
        }
    }
}

}  // namespace

void GrantsSyncTrigger::notify() {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
        wake = m_wake;
    }
    if (wake) wake();
}

bool GrantsSyncTrigger::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_permit, false);
}

void GrantsSyncTrigger::set_waker(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

GrantsSyncTrigger& grants_sync_trigger() {
    static GrantsSyncTrigger trigger;
    return trigger;
}

std::chrono::seconds next_sync_delay(const Result<>& outcome, bool server_missing,
                                     std::chrono::seconds previous) {
    if (outcome) return server_missing ? 1800s : 900s;
    if (outcome.error().code == "not_ready") return 5s;
    if (previous < 15s) return 30s;
    return std::min<std::chrono::seconds>(previous * 2, 600s);
}

boost::asio::awaitable<Result<>> grants_sync_cycle() {
    auto ctx = grants_api_context();
    if (!ctx) co_return fail(ctx.error());
    (void)co_await grants_devices(*ctx, 300s);
    auto answer = co_await api_request(*ctx, "GET", "/api/link/grants", std::nullopt);
    if (!answer) {
        if (answer.error().code != "server_unavailable") co_return fail(answer.error());
        device_directory().with([](DirectoryData& d) { d.server_status = "missing"; });
        emit_grants_changed(0);
        co_return Result<>{};
    }
    // An answer that cannot be read is a failed fetch: the status stays as it was.
    auto parsed = parse_server_grants(*answer, ctx->device_id);
    if (!parsed) co_return fail(parsed.error());
    device_directory().with([](DirectoryData& d) { d.server_status = "ok"; });
    NameMap names = device_directory().with([](const DirectoryData& d) {
        NameMap n;
        for (const auto& [id, entry] : d.peers) n[id] = entry.name;
        return n;
    });
    for (const auto& [id, name] : parsed->names) names.try_emplace(id, name);
    auto store = grants_store();
    if (!store) co_return fail("not_ready");
    const std::int64_t now = std::max<std::int64_t>(0, SystemClock::instance().unix_millis());
    struct Merged {
        bool changed = false;
        std::vector<ServerGrantRow> to_push;
    };
    Merged merged = store->with_grants([&](GrantsFile& g) {
        const GrantsFile before = g;
        MergeMine mine = merge_server_mine(g, parsed->mine, now);
        const bool to_me = merge_server_to_me(g, parsed->to_me, names);
        if (!(g == before)) (void)grants_save(store->folder(), g);
        return Merged{mine.changed || to_me, std::move(mine.to_push)};
    });
    // What the service withdrew is withdrawn now: the listeners close its channels before the pushes,
    // which may wait on the service for long. The event comes again once the pushes are through.
    if (merged.changed) emit_grants_changed(0);
    co_await grants_server_push(*ctx, std::move(merged.to_push));
    if (merged.changed) {
        emit_grants_changed(0);
        auto grantees = store->with_grants([](const GrantsFile& g) {
            std::vector<std::int64_t> ids;
            for (const auto& x : g.mine) ids.push_back(x.grantee);
            return ids;
        });
        for (auto id : grantees) grants_send_to_peer(store.get(), id);
    }
    co_return Result<>{};
}

void grants_server_sync_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto rt = ctx::spawn_runtime();
        // The strand orders the task's timer with the trigger's wake-ups.
        boost::asio::co_spawn(boost::asio::make_strand(rt.io()), sync_task(), boost::asio::detached);
    });
}

}  // namespace velorn::core::grants
