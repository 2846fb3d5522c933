// The connection task of one extension's realtime hub link. Everything runs on one strand: the task
// coroutine (sessions and the back-off waits), the socket reader and the wake-ups. Waits are on one
// timer (`m_wake`), which every command, received item, event the pages ran and channel end cancels;
// each wait then looks again at what is ready.

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/ext/realtime/hub/socket.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext {
namespace {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr char k_separator = '\x1e';
constexpr std::size_t k_items_max = 64;  // messages read ahead of the session
const std::string k_handshake = "{\"protocol\":\"json\",\"version\":1}\x1e";
const std::string k_ping = "{\"type\":6}\x1e";

struct SessionEnd {
    enum class Kind { Stopped, Reconnect, Failed };
    Kind kind = Kind::Reconnect;
    bool announce = false;
    bool fresh_token = false;
    std::optional<BridgeError> error;
};

SessionEnd reconnect(bool announce, bool fresh = false) { return {SessionEnd::Kind::Reconnect, announce, fresh, {}}; }
SessionEnd failed(BridgeError e) { return {SessionEnd::Kind::Failed, false, false, std::move(e)}; }
SessionEnd stopped() { return {SessionEnd::Kind::Stopped, false, false, {}}; }

std::vector<std::string> split_records(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(k_separator, start);
        const auto piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::optional<std::int64_t> hub_device_id(lib::App& app) {
    auto sync = app.states().get<sync::SyncFeature>();
    if (!sync) return std::nullopt;
    return sync->state().with([](const core::sync::SyncRecord& r) { return r.config.device_id; });
}

class HubConnection : public std::enable_shared_from_this<HubConnection> {
  public:
    HubConnection(lib::App& app, std::shared_ptr<RealtimeTable> table, std::string ext_id,
                  std::shared_ptr<HubChannel> channel, std::shared_ptr<RealtimeJoined> joined, std::uint64_t generation)
        : m_app(app),
          m_table(std::move(table)),
          m_ext_id(std::move(ext_id)),
          m_channel(std::move(channel)),
          m_joined(std::move(joined)),
          m_generation(generation),
          m_timings(m_table->timings),
          m_strand(asio::make_strand(app.runtime().io())),
          m_wake(m_strand),
          m_read_gate(m_strand),
          m_random(std::random_device{}()) {}

    ~HubConnection() {
        m_pending.clear();
        count_calls();
    }

    void start() {
        auto self = shared_from_this();
        m_channel->set_notify([weak = weak_from_this()] {
            if (auto s = weak.lock()) asio::post(s->m_strand, [s] { s->wake(); });
        });
        asio::co_spawn(m_strand, run(self), asio::detached);
    }

  private:
    static asio::awaitable<void> run(std::shared_ptr<HubConnection> self) { co_await self->task(); }

    void wake() { m_wake.cancel(); }

    // Until `deadline` or the next wake-up, whichever comes first.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        boost::system::error_code ec;
        m_wake.expires_at(deadline);
        co_await m_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // Counted until the pages ran it: records are read on only while few events are in flight.
    void emit(const std::string& name, const OJson& payload) {
        if (m_table->stopped) return;
        ++m_in_flight;
        realtime_emit(m_app, m_ext_id, name, payload, [weak = weak_from_this()] {
            auto s = weak.lock();
            if (!s) return;
            asio::post(s->m_strand, [s] {
                --s->m_in_flight;
                s->wake();
            });
        });
    }

    void emit_status(OJson status) { emit("realtime.status", status); }

    void remove_entry() { realtime_conn_remove_if_current(*m_table, m_ext_id, m_generation); }

    asio::awaitable<void> task() {
        unsigned backoff = 1;
        bool fresh = false;
        for (;;) {
            SessionEnd end = co_await session(fresh);
            if (end.kind == SessionEnd::Kind::Stopped) {
                remove_entry();
                co_return;
            }
            if (end.kind == SessionEnd::Kind::Failed) {
                const BridgeError& e = *end.error;
                // Gone from the table before the page hears of the end, so that a call made once it
                // has heard finds no connection.
                m_channel->close_to_sends();
                remove_entry();
                while (auto c = take_command())
                    if (auto* inv = std::get_if<RealtimeInvoke>(&*c)) inv->reply(std::unexpected(e));
                emit_status(OJson{{"connected", false}, {"error", {{"code", e.code}, {"message", e.message}}}});
                co_return;
            }
            fresh = end.fresh_token;
            if (end.announce) {
                backoff = 1;
                emit_status(OJson{{"connected", false}, {"reconnecting", true}});
            }
            const auto jitter_ms = static_cast<std::int64_t>(std::max<std::int64_t>(m_timings.jitter.count(), 1));
            const auto deadline = Clock::now() + m_timings.backoff_unit * backoff +
                                  std::chrono::milliseconds(static_cast<std::int64_t>(m_random() % jitter_ms));
            for (;;) {
                bool stop = false;
                while (auto c = take_command()) {
                    if (auto* inv = std::get_if<RealtimeInvoke>(&*c)) {
                        inv->reply(std::unexpected(realtime_not_connected()));
                    } else {
                        stop = true;
                        break;
                    }
                }
                if (stop || channel_ended()) {
                    remove_entry();
                    co_return;
                }
                if (Clock::now() >= deadline) break;
                co_await wait_until(deadline);
            }
            backoff = std::min(backoff * 2, m_timings.backoff_max);
        }
    }

    // The socket's reader for one session: every item goes to `m_items` until the stream ends.
    static asio::awaitable<void> reader(std::shared_ptr<HubConnection> self, std::shared_ptr<HubSocket> socket,
                                        std::uint64_t session) {
        for (;;) {
            // A hub that sends faster than the session serves waits (TCP holds the rest back).
            while (self->m_items.size() >= k_items_max && self->m_session == session) {
                boost::system::error_code ec;
                self->m_read_gate.expires_at(Clock::time_point::max());
                co_await self->m_read_gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (self->m_session != session) co_return;
            HubItem item = co_await socket->read();
            if (self->m_session != session) co_return;
            self->m_last_frame = Clock::now();
            const bool last = item.kind == HubItemKind::Closed || item.kind == HubItemKind::Error;
            self->m_items.push_back(std::move(item));
            self->wake();
            if (last) co_return;
        }
    }

    void fail_all_pending() {
        auto pending = std::move(m_pending);
        m_pending.clear();
        count_calls();
        for (auto& [id, entry] : pending)
            if (auto* call = std::get_if<PendingCall>(&entry)) call->reply(std::unexpected(realtime_not_connected()));
    }

    // Keeps the table's count of calls waiting for a completion up to date.
    void count_calls() {
        std::size_t n = 0;
        for (const auto& [id, entry] : m_pending) n += std::holds_alternative<PendingCall>(entry) ? 1 : 0;
        if (n == m_calls_counted) return;
        {
            std::lock_guard lock(m_table->mutex);
            m_table->calls_held = m_table->calls_held + n - m_calls_counted;
        }
        m_calls_counted = n;
        m_table->calls_changed.notify_all();
    }

    // The caller of call `id` of `session` was answered: a completion that comes later finds nothing.
    void forget(std::uint64_t session, const std::string& id) {
        if (session != m_session) return;
        auto it = m_pending.find(id);
        if (it == m_pending.end() || !std::holds_alternative<PendingCall>(it->second)) return;
        m_pending.erase(it);
        count_calls();
    }

    std::pair<std::string, std::string> invocation(const std::string& target, const OJson& arguments) {
        const std::string id = std::to_string(++m_counter);
        OJson record = OJson::object();
        record["type"] = 1;
        record["invocationId"] = id;
        record["target"] = target;
        record["arguments"] = arguments.is_array() ? arguments : OJson::array();
        return {id, record.dump(-1, ' ', false, OJson::error_handler_t::replace) + k_separator};
    }

    HubDispatchResult dispatch(const std::string& record) {
        return realtime_hub_dispatch(*m_joined, m_pending, record,
                                     [this](const std::string& name, const OJson& payload) { emit(name, payload); });
    }

    // One session ends: the socket goes without a close frame, its reader's later items are dropped.
    void end_socket() {
        ++m_session;
        m_items.clear();
        m_records.clear();
        m_read_gate.cancel();
        if (m_socket) m_socket->drop();
        m_socket.reset();
    }

    asio::awaitable<SessionEnd> session(bool fresh) {
        auto self = shared_from_this();
        // After the exit's stop the application is not touched again.
        if (m_table->stopped) co_return stopped();
        auto ext = m_app.states().get<ExtState>();
        if (!ext) co_return stopped();

        // Token, on the blocking pool.
        auto device = hub_device_id(m_app);
        auto token_job = core::ctx::core_spawn_blocking(
            [ext, id = m_ext_id, device, fresh]() -> BridgeResult<core::secret_store::SecretText> {
                auto client = core::net::service_http_client();
                if (!client) return bridge_fail("network", "sunucuya ulaşılamadı");
                return ext_access_token(*ext, **client, id, device, fresh);
            });
        auto token = co_await core::ctx::async_join(std::move(token_job));
        if (!token) co_return reconnect(false);
        if (!*token) {
            if (token->error().code == "network") co_return reconnect(false);
            co_return failed(token->error());
        }

        std::string base;
        {
            std::lock_guard lock(ext->mutex);
            base = ext->api_base;
        }
        std::string url = realtime_hub_url(base, (*token)->view());
        // From here only the address carries the token, and only until the upgrade is sent: the
        // session that follows keeps no copy.
        **token = core::secret_store::SecretText();
        // The token travels only in the query of an encrypted link.
        if (!url.starts_with("wss://")) co_return failed(BridgeError{"error", "geçersiz sunucu adresi", {}, {}});

        const std::uint64_t session = ++m_session;
        auto weak = weak_from_this();
        std::function<void()> on_control = [weak, session] {
            auto s = weak.lock();
            if (s && s->m_session == session) s->m_last_frame = Clock::now();
        };
        auto opening = hub_socket_open(m_strand, std::move(url), m_timings.open, k_hub_message_max, std::move(on_control));
        core::secret_store::wipe_string(url);
        HubOpened opened = co_await std::move(opening);
        if (opened.outcome.kind == HubOpenOutcome::Kind::Refused) {
            switch (opened.outcome.status) {
                case 401:
                    if (fresh) co_return failed(BridgeError{"session_revoked", "Oturum geçersiz", {}, {}});
                    co_return reconnect(false, true);
                case 403: co_return failed(permission_required_error("velorn.realtime"));
                case 404:
                    co_return failed(
                        BridgeError{"unsupported", "Sunucu gerçek zamanlı odaları desteklemiyor", {}, {}});
                default: co_return reconnect(false);
            }
        }
        if (opened.outcome.kind != HubOpenOutcome::Kind::Open) co_return reconnect(false);
        m_socket = opened.socket;
        struct SocketEnd {
            HubConnection* c;
            ~SocketEnd() { c->end_socket(); }
        } socket_end{this};

        if (!co_await m_socket->write(k_handshake, m_timings.silence)) co_return reconnect(false);
        m_items.clear();
        asio::co_spawn(m_strand, reader(self, m_socket, session), asio::detached);

        // The handshake answer; records after it in the same message are served as later ones are.
        const auto handshake_deadline = Clock::now() + m_timings.handshake;
        std::optional<std::string> answer;
        while (!answer) {
            if (m_items.empty()) {
                if (Clock::now() >= handshake_deadline) co_return reconnect(false);
                co_await wait_until(handshake_deadline);
                continue;
            }
            HubItem item = std::move(m_items.front());
            m_items.pop_front();
            m_read_gate.cancel();
            if (item.kind != HubItemKind::Text) co_return reconnect(false);
            auto pieces = split_records(item.text);
            if (pieces.empty()) continue;
            answer = std::move(pieces.front());
            m_records.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
        }
        {
            const OJson a = parse_ordered_json_or_discarded(*answer);
            if (a.is_object() && a.contains("error") && a["error"].is_string())
                co_return failed(realtime_hub_error(a["error"].get<std::string>()));
        }

        emit_status(OJson{{"connected", true}});
        m_counter = 0;
        m_pending.clear();
        std::vector<std::string> rooms;
        {
            std::lock_guard lock(m_joined->mutex);
            rooms.assign(m_joined->rooms.begin(), m_joined->rooms.end());
        }
        const auto servers = realtime_server_rejoin_args(*m_joined);
        for (const auto& room : rooms) {
            auto [id, text] = invocation("Join", OJson::array({room}));
            if (!co_await m_socket->write(text, m_timings.silence)) {
                fail_all_pending();
                co_return reconnect(true);
            }
            m_pending[id] = PendingJoin{room};
        }
        for (const auto& [server, password] : servers) {
            auto [id, text] = invocation("JoinServer", OJson::array({server, password}));
            if (!co_await m_socket->write(text, m_timings.silence)) {
                fail_all_pending();
                co_return reconnect(true);
            }
            m_pending[id] = PendingJoinServer{server};
        }

        auto next_ping = Clock::now();
        m_last_frame = Clock::now();

        for (;;) {
            count_calls();
            const bool command_ready = command_waiting() || channel_ended();
            const bool item_ready =
                (!m_records.empty() || !m_items.empty()) && m_in_flight < k_hub_events_in_flight_max;
            const bool tick_ready = Clock::now() >= next_ping;
            if (!command_ready && !item_ready && !tick_ready) {
                co_await wait_until(next_ping);
                continue;
            }
            // Which ready branch goes first is drawn each pass, so none starves.
            std::vector<int> ready;
            if (command_ready) ready.push_back(0);
            if (item_ready) ready.push_back(1);
            if (tick_ready) ready.push_back(2);
            const int branch = ready[m_random() % ready.size()];
            if (branch == 0) {
                auto command = take_command();
                if (!command || std::holds_alternative<RealtimeClose>(*command)) {
                    co_await m_socket->close(std::chrono::milliseconds(1000));
                    fail_all_pending();
                    co_return stopped();
                }
                auto& inv = std::get<RealtimeInvoke>(*command);
                auto [id, text] = invocation(inv.target, inv.arguments);
                if (!co_await m_socket->write(text, m_timings.silence)) {
                    inv.reply(std::unexpected(realtime_not_connected()));
                    fail_all_pending();
                    co_return reconnect(true);
                }
                m_pending[id] = PendingCall{std::move(inv.reply)};
                if (inv.when_answered) {
                    inv.when_answered([weak = weak_from_this(), session, id] {
                        if (auto s = weak.lock()) asio::post(s->m_strand, [s, session, id] { s->forget(session, id); });
                    });
                }
            } else if (branch == 1) {
                if (m_records.empty()) {
                    HubItem item = std::move(m_items.front());
                    m_items.pop_front();
                    m_read_gate.cancel();
                    if (item.kind == HubItemKind::Closed || item.kind == HubItemKind::Error) {
                        fail_all_pending();
                        co_return reconnect(true);
                    }
                    if (item.kind != HubItemKind::Text) continue;
                    auto pieces = split_records(item.text);
                    m_records.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
                }
                while (!m_records.empty() && m_in_flight < k_hub_events_in_flight_max) {
                    const std::string record = std::move(m_records.front());
                    m_records.pop_front();
                    auto r = dispatch(record);
                    if (r.outcome == HubOutcome::Continue) continue;
                    fail_all_pending();
                    co_return r.outcome == HubOutcome::Failed ? failed(*r.error) : reconnect(true);
                }
            } else {
                // The reader stops only with its queue full (the pages holding the records back): the
                // hub's frames then wait in the socket, and that silence is ours. With room in the
                // queue every frame is read, so a silence is the hub's, however far the pages lag.
                if (m_items.size() >= k_items_max) m_last_frame = Clock::now();
                if (Clock::now() - m_last_frame > m_timings.silence) {
                    fail_all_pending();
                    co_return reconnect(true);
                }
                next_ping = Clock::now() + m_timings.ping;
                if (!co_await m_socket->write(k_ping, m_timings.silence)) {
                    fail_all_pending();
                    co_return reconnect(true);
                }
            }
        }
    }

    // A command looked at to learn whether one waits is kept for the next take.
    bool command_waiting() {
        if (!m_peeked) m_peeked = m_channel->take();
        return m_peeked.has_value();
    }
    std::optional<RealtimeCommand> take_command() {
        if (m_peeked) {
            auto c = std::move(m_peeked);
            m_peeked.reset();
            return c;
        }
        return m_channel->take();
    }
    bool channel_ended() const { return !m_peeked && m_channel->ended(); }

    lib::App& m_app;
    std::shared_ptr<RealtimeTable> m_table;
    const std::string m_ext_id;
    std::shared_ptr<HubChannel> m_channel;
    std::shared_ptr<RealtimeJoined> m_joined;
    const std::uint64_t m_generation;
    const RealtimeTimings m_timings;
    Strand m_strand;
    asio::steady_timer m_wake;
    asio::steady_timer m_read_gate;  // the reader waits on it while `m_items` is full
    std::mt19937_64 m_random;
    std::optional<RealtimeCommand> m_peeked;

    // Of the current session.
    std::uint64_t m_session = 0;
    std::shared_ptr<HubSocket> m_socket;
    std::deque<HubItem> m_items;
    std::deque<std::string> m_records;  // of the item taken last, not yet dispatched
    std::map<std::string, PendingInvocation> m_pending;
    std::size_t m_calls_counted = 0;  // of m_pending's calls, in the table's count
    std::uint64_t m_counter = 0;
    Clock::time_point m_last_frame;
    // Of the connection: events emitted whose pages have not run them yet.
    std::size_t m_in_flight = 0;
};

}  // namespace

void realtime_spawn_connection(lib::App& app, std::shared_ptr<RealtimeTable> table, std::string ext_id,
                               std::shared_ptr<HubChannel> channel, std::shared_ptr<RealtimeJoined> joined,
                               std::uint64_t generation) {
    std::make_shared<HubConnection>(app, std::move(table), std::move(ext_id), std::move(channel), std::move(joined),
                                    generation)
        ->start();
}

}  // namespace velorn::app::ext
