// The command channel, the connection table and the callers' side of an invocation.

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"

namespace velorn::app::ext {

HubSend HubChannel::send(RealtimeCommand command) {
    std::function<void()> notify;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return HubSend::Closed;
        const bool invoke = std::holds_alternative<RealtimeInvoke>(command);
        if (invoke && m_invokes >= k_hub_invokes_queued_max) return HubSend::Full;
        m_invokes += invoke;
        m_queue.push_back(std::move(command));
        notify = m_notify;
    }
    if (notify) notify();
    return HubSend::Queued;
}

bool HubChannel::open() const {
    std::lock_guard lock(m_mutex);
    return !m_closed;
}

std::optional<RealtimeCommand> HubChannel::take() {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) return std::nullopt;
    RealtimeCommand c = std::move(m_queue.front());
    m_queue.pop_front();
    m_invokes -= std::holds_alternative<RealtimeInvoke>(c);
    return c;
}

bool HubChannel::ended() const {
    std::lock_guard lock(m_mutex);
    return m_senders_gone && m_queue.empty();
}

void HubChannel::close_to_sends() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

void HubChannel::set_notify(std::function<void()> notify) {
    std::lock_guard lock(m_mutex);
    m_notify = std::move(notify);
}

void HubChannel::sender_gone() {
    std::function<void()> notify;
    {
        std::lock_guard lock(m_mutex);
        m_senders_gone = true;
        m_closed = true;
        notify = m_notify;
    }
    if (notify) notify();
}

BridgeError realtime_not_connected() {
    return BridgeError{"not_connected", "Gerçek zamanlı bağlantı yok; yeniden bağlanılıyor", std::nullopt, std::nullopt};
}

RealtimeConnRef realtime_conn_get(lib::App& app, const std::string& ext_id) {
    auto table = app.states().get<RealtimeTable>();
    std::lock_guard lock(table->mutex);
    if (auto it = table->conns.find(ext_id); it != table->conns.end() && it->second.sender->open()) return it->second;
    auto channel = std::make_shared<HubChannel>();
    RealtimeConnRef ref{std::make_shared<HubSender>(channel), std::make_shared<RealtimeJoined>(),
                        ++table->next_generation};
    table->conns[ext_id] = ref;
    // Started under the lock: two first calls at once start one connection.
    realtime_spawn_connection(app, table, ext_id, std::move(channel), ref.joined, ref.generation);
    return ref;
}

std::optional<RealtimeConnRef> realtime_conn_find(lib::App& app, const std::string& ext_id) {
    auto table = app.states().get<RealtimeTable>();
    if (!table) return std::nullopt;
    std::lock_guard lock(table->mutex);
    auto it = table->conns.find(ext_id);
    if (it == table->conns.end()) return std::nullopt;
    return it->second;
}

void realtime_conn_remove_if_current(RealtimeTable& table, const std::string& ext_id, std::uint64_t generation) {
    RealtimeConnRef gone;  // released after the lock
    std::lock_guard lock(table.mutex);
    auto it = table.conns.find(ext_id);
    if (it == table.conns.end() || it->second.generation != generation) return;
    gone = std::move(it->second);
    table.conns.erase(it);
}

void realtime_conn_close(lib::App& app, const std::string& ext_id) {
    auto table = app.states().get<RealtimeTable>();
    if (!table) return;
    RealtimeConnRef gone;
    {
        std::lock_guard lock(table->mutex);
        auto it = table->conns.find(ext_id);
        if (it == table->conns.end()) return;
        gone = std::move(it->second);
        table->conns.erase(it);
    }
    if (gone.sender->open()) gone.sender->send(RealtimeClose{});
}

void realtime_stop_all(lib::App& app) {
    if (auto table = app.states().get<RealtimeTable>()) table->stopped = true;
    realtime_close_all(app);
}

void realtime_close_all(lib::App& app) {
    auto table = app.states().get<RealtimeTable>();
    if (!table) return;
    std::map<std::string, RealtimeConnRef, std::less<>> gone;
    {
        std::lock_guard lock(table->mutex);
        gone.swap(table->conns);
    }
    for (auto& [id, ref] : gone)
        if (ref.sender->open()) ref.sender->send(RealtimeClose{});
}

void realtime_close_unusable(lib::App& app) {
    auto table = app.states().get<RealtimeTable>();
    auto state = app.states().get<ExtState>();
    if (!table || !state) return;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(table->mutex);
        for (const auto& [id, ref] : table->conns) ids.push_back(id);
    }
    for (const auto& id : ids) {
        const auto entry = ext_find_install(*state, id);
        const bool usable = entry && ext_install_usable(*entry) &&
                            ext_check_method_permission(*entry, method_permission("realtime.connect", nullptr));
        if (!usable) realtime_conn_close(app, id);
    }
}

void realtime_emit(lib::App& app, const std::string& ext_id, const std::string& name,
                   const nlohmann::ordered_json& payload, std::function<void()> taken) {
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["extId"] = ext_id;
    event["name"] = name;
    event["payload"] = payload;
    const std::string text = lib::json_text(event);
    auto left = std::make_shared<std::atomic<int>>(2);
    auto one_taken = [left, taken = std::move(taken)] {
        if (left->fetch_sub(1) == 1 && taken) taken();
    };
    app.emit_then(shell::EventTarget::label("main"), "ext:realtime", text, one_taken);
    app.emit_then(shell::EventTarget::label(ext_window_label(ext_id)), "ext:realtime", text, one_taken);
}

namespace {

// One caller's wait: the first of the completion, the slot's loss and the time limit answers.
struct InvokeWait {
    std::mutex mutex;
    std::function<void(BridgeResult<nlohmann::ordered_json>)> then;  // empty once answered
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::function<void()> answered;  // the connection's, told once `then` has run

    void answer(BridgeResult<nlohmann::ordered_json> outcome) {
        std::function<void(BridgeResult<nlohmann::ordered_json>)> f;
        std::shared_ptr<boost::asio::steady_timer> t;
        std::function<void()> told;
        {
            std::lock_guard lock(mutex);
            if (!then) return;
            f = std::move(then);
            then = nullptr;
            t = std::move(timer);
            told = std::move(answered);
            answered = nullptr;
        }
        if (t) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
        f(std::move(outcome));
        if (told) told();
    }

    void when_answered(std::function<void()> f) {
        {
            std::lock_guard lock(mutex);
            if (then) {
                answered = std::move(f);
                return;
            }
        }
        f();
    }
};

// Held by every copy of the reply slot: when the connection drops the last one unanswered, the
// caller hears "not_connected".
struct ReplySlotGuard {
    explicit ReplySlotGuard(std::shared_ptr<InvokeWait> w) : wait(std::move(w)) {}
    ReplySlotGuard(const ReplySlotGuard&) = delete;
    ReplySlotGuard& operator=(const ReplySlotGuard&) = delete;
    std::shared_ptr<InvokeWait> wait;
    ~ReplySlotGuard() { wait->answer(std::unexpected(realtime_not_connected())); }
};

}  // namespace

void realtime_invoke(lib::App& app, std::shared_ptr<HubSender> sender, std::string target,
                     nlohmann::ordered_json arguments, std::function<void(BridgeResult<nlohmann::ordered_json>)> then) {
    auto wait = std::make_shared<InvokeWait>();
    wait->then = std::move(then);
    auto guard = std::make_shared<ReplySlotGuard>(wait);
    RealtimeReply reply = [guard](BridgeResult<nlohmann::ordered_json> outcome) { guard->wait->answer(std::move(outcome)); };
    auto when_answered = [wait](std::function<void()> f) { wait->when_answered(std::move(f)); };
    switch (sender->send(RealtimeInvoke{std::move(target), std::move(arguments), std::move(reply), std::move(when_answered)})) {
        case HubSend::Queued: break;
        case HubSend::Closed: wait->answer(std::unexpected(realtime_not_connected())); return;
        case HubSend::Full:
            wait->answer(std::unexpected(BridgeError{"busy", "Gerçek zamanlı bağlantıda çok ileti bekliyor; biraz sonra yeniden dene",
                                                     std::nullopt, std::nullopt}));
            return;
    }
    auto table = app.states().get<RealtimeTable>();
    // The timer lives on a strand of its own: arming and cancelling never run at once.
    auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(app.runtime().io()));
    {
        std::lock_guard lock(wait->mutex);
        if (!wait->then) return;  // already answered
        wait->timer = timer;
    }
    boost::asio::post(timer->get_executor(), [timer, wait, limit = table->timings.invoke] {
        timer->expires_after(limit);
        timer->async_wait([wait](boost::system::error_code ec) {
            if (ec) return;
            wait->answer(std::unexpected(
                BridgeError{"timeout", "Gerçek zamanlı sunucu yanıt vermedi", std::nullopt, std::nullopt}));
        });
    });
}

void realtime_setup(lib::App& app) { app.states().manage(std::make_shared<RealtimeTable>()); }

}  // namespace velorn::app::ext
