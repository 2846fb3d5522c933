#include "app/src/ext/background/deps.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/bridge/router.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::ext {
namespace {

core::ctx::Pending<BridgeOutcome> answered(BridgeOutcome outcome) {
    return core::ctx::Pending<BridgeOutcome>::ready(std::move(outcome));
}

}  // namespace

core::ctx::Pending<BridgeOutcome> ext_deps_call(lib::App& app, const std::string& target, const std::string& name,
                                                nlohmann::ordered_json arg, std::optional<std::string> caller) {
    if (name.empty() || name.size() > k_bg_function_name_max)
        return answered(bridge_fail("bad_request", "geçersiz işlev adı"));
    auto ext = app.states().get<ExtState>();
    if (!ext) return answered(bridge_fail("dependency_unavailable", "Kopyanın arka planı başlatılamadı (background izni ya da arka plan dosyası yok)"));
    bool start = false;
    {
        std::lock_guard lock(ext->mutex);
        if (!caller) {
            auto rec = ext->registry.find(target);
            if (rec != ext->registry.end() && rec->second.copy_of) caller = rec->second.copy_of;
        }
        if (caller) ext->deps_callers[target].insert(*caller);
        start = ext->opened.insert(target).second || !ext->backgrounds.contains(target);
    }
    if (start) ext_bg_reconcile(app);

    BridgeDone done;
    auto pending = done.pending();
    auto shared_done = std::make_shared<BridgeDone>(std::move(done));
    auto slot = std::make_shared<BgReplySlot>([shared_done](BgReply reply) { shared_done->set(std::move(reply)); });
    {
        std::lock_guard lock(ext->mutex);
        auto it = ext->backgrounds.find(target);
        if (it == ext->backgrounds.end()) {
            slot->answer(bridge_fail("dependency_unavailable",
                                     "Kopyanın arka planı başlatılamadı (background izni ya da arka plan dosyası yok)"));
            return pending;
        }
        {
            std::lock_guard st(it->second.status->mutex);
            if (it->second.status->error) {
                slot->answer(bridge_fail("dependency_unavailable", *it->second.status->error));
                return pending;
            }
        }
        const std::string args = arg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        const auto sent = it->second.inbox.send(BgInvoke{name, args, slot});
        if (sent == BgInbox::Sent::Dropped) {
            slot->answer(bridge_fail("busy", "Bağımlılığın bekleyen çağrıları çok büyük; öncekiler bitince yeniden dene"));
            return pending;
        }
        if (sent != BgInbox::Sent::Queued) {
            slot->answer(bridge_fail("dependency_unavailable", "Kopyanın arka planı durdu"));
            return pending;
        }
    }
    // The wait is bounded from the moment the call was queued.
    auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime().io(), k_bg_reply_wait);
    timer->async_wait([timer, slot](const boost::system::error_code& ec) {
        if (!ec) slot->expire();
    });
    // An answer before the time-out lets the timer go at once.
    pending.on_ready([weak = std::weak_ptr<boost::asio::steady_timer>(timer)](const auto&) {
        if (auto t = weak.lock()) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    });
    return pending;
}

}  // namespace velorn::app::ext
