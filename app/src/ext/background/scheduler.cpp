#include "app/src/ext/background/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/ext/background/slots.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::ext {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> scheduler_loop(lib::App& app) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        ext_bg_scheduler_pass(app);
        timer.expires_after(k_bg_scheduler_period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace

void ext_bg_scheduler_start(lib::App& app) {
    asio::co_spawn(app.runtime().io(), scheduler_loop(app), asio::detached);
}

void ext_bg_scheduler_pass(lib::App& app) {
    auto ext = app.states().get<ExtState>();
    if (!ext) return;
    bool changed = false;
    {
        std::lock_guard lock(ext->mutex);
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(app.clock().wall().time_since_epoch()).count();
        for (const auto& [id, entry] : ext->backgrounds) {
            {
                std::lock_guard st(entry.status->mutex);
                if (!entry.status->running) continue;
            }
            auto rec = ext->registry.find(id);
            if (rec == ext->registry.end() || rec->second.copy_of || !rec->second.manifest) continue;
            for (const auto& trigger : rec->second.manifest->triggers) {
                if (trigger.form != core::ext::Trigger::Form::Schedule) continue;
                auto schedule = core::ext::parse_trigger_schedule(trigger.value);
                if (!schedule) continue;
                auto slot = ext_bg_slot(*schedule, now);
                if (!slot) continue;
                auto& runs = ext->local.last_run[id];
                auto last = runs.find(trigger.value);
                if (last == runs.end() || last->second > now) {
                    // First sight (or a stored slot ahead of the clock): only the baseline is set.
                    runs[trigger.value] = *slot;
                    changed = true;
                    continue;
                }
                if (last->second >= *slot) continue;
                last->second = *slot;
                changed = true;
                nlohmann::ordered_json payload = nlohmann::ordered_json::object();
                payload["schedule"] = trigger.value;
                payload["at"] = *slot;
                (void)entry.inbox.send(BgEvent{"schedule", payload.dump()});
            }
        }
    }
    if (changed) (void)ext_local_save(*ext);
}

}  // namespace velorn::app::ext
