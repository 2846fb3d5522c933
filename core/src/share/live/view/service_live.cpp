// Views started and closed: the local socket of a tcp or udp view, the peer connection with its
// handlers, the kind's first data channel and the offer; one teardown for every way a view ends.
// A start registers its view only once its offer is made, so a start that fails leaves nothing.
// Starts of one code run one at a time, and a start that asks for a port waits until the code's
// earlier view (ended, replaced or cancelled) let it go.

#include "core/src/share/live/view/service_live.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/route_kind.hpp"
#include "core/src/share/live/view/parts.hpp"
#include "core/src/share/signal_records.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace lr = link::rtc;
using Json = nlohmann::ordered_json;

std::string_view kind_name(ViewKind kind) {
    switch (kind) {
        case ViewKind::Tcp:
            return "tcp";
        case ViewKind::Udp:
            return "udp";
        case ViewKind::Http:
            break;
    }
    return "http";
}

// `text` as HTML text: markup in it is shown, never parsed.
std::string html_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The reason goes into the page's markup: it is written there as text.
std::string closing_script(const std::string& reason) {
    const std::string quoted = Json(html_text(reason)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return "document.documentElement.innerHTML='<body "
           "style=\"background:#0F1115;color:#E6E8EC;font-family:sans-serif;"
           "display:grid;place-items:center;height:100vh;margin:0\"><div style=\"text-align:center\"><h2>'+" +
           quoted + "+'</h2><p style=\"color:#9AA1AD\">Bu pencereyi kapatabilirsin.</p></div></body>'";
}

Json port_json(std::optional<std::uint16_t> port) { return port ? Json(*port) : Json(nullptr); }

// How long a start waits for an earlier view of its code to let its port go; past it the bind's
// own error answers.
constexpr std::chrono::seconds k_view_port_wait{5};

// A tcp view's listener with what tells once its port is free: the listener closes first.
struct HeldListener {
    HeldListener(asio::any_io_executor executor, ctx::Completer<void> done)
        : released(std::move(done)), acceptor(std::move(executor)) {}
    ctx::Completer<void> released;
    asio::ip::tcp::acceptor acceptor;
};

class LiveViewService final : public ViewService, public std::enable_shared_from_this<LiveViewService> {
  public:
    LiveViewService(lr::Engine& engine, ViewHooks hooks) : m_engine(engine) {
        auto env = std::make_shared<ViewEnv>();
        env->hooks = std::move(hooks);
        m_env = env;
    }

    void wire() {
        auto env = std::const_pointer_cast<ViewEnv>(m_env);
        env->close = [weak = weak_from_this()](std::string code, std::string reason,
                                               std::optional<std::string> session) -> asio::awaitable<void> {
            if (auto self = weak.lock())
                co_await self->close(std::move(code), std::move(reason), std::move(session));
        };
    }

    asio::awaitable<Result<Json>> start(ViewStart start) override {
        auto line = enter_line(start.code);
        co_await ctx::async_lock(line->mutex);
        const LineTurn turn(*this, start.code, std::move(line));
        // A start that an older one outlasts must not end the newer view.
        if (start.current && !start.current()) co_return fail(Error::message("cancelled"));
        // (Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.)
        std::string earlier = start.code;
        std::string no_reason;
        co_await close(std::move(earlier), std::move(no_reason), std::optional<std::string>());
        auto executor = co_await asio::this_coro::executor;
        const asio::ip::address_v4 loopback = asio::ip::address_v4::loopback();
        boost::system::error_code ec;

        // The view's port of the code's earlier view: free once that one's socket closed.
        if (start.kind != ViewKind::Http && start.local_port != 0) co_await port_free(start.code);
        ctx::Completer<void> port_released;  // completes once this start's socket is closed
        std::shared_ptr<asio::ip::tcp::acceptor> listener;
        std::optional<asio::ip::udp::socket> udp_socket;
        std::optional<std::uint16_t> bound;
        if (start.kind != ViewKind::Http) keep_port(start.code, port_released.pending());
        if (start.kind == ViewKind::Tcp) {
            auto held = std::make_shared<HeldListener>(executor, std::move(port_released));
            listener = std::shared_ptr<asio::ip::tcp::acceptor>(held, &held->acceptor);
            const asio::ip::tcp::endpoint at(loopback, start.local_port);
            listener->open(at.protocol(), ec);
            if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) listener->bind(at, ec);
            if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
            if (ec)
                co_return fail(Error::message(
                    fmt::format("127.0.0.1:{} dinlenemedi: {}", start.local_port, ec.message())));
            if (auto local = listener->local_endpoint(ec); !ec) bound = local.port();
        } else if (start.kind == ViewKind::Udp) {
            udp_socket.emplace(executor);
            const asio::ip::udp::endpoint at(loopback, start.local_port);
            udp_socket->open(at.protocol(), ec);
            if (!ec) udp_socket->bind(at, ec);
            if (ec)
                co_return fail(Error::message(
                    fmt::format("127.0.0.1:{} (UDP) dinlenemedi: {}", start.local_port, ec.message())));
            if (auto local = udp_socket->local_endpoint(ec); !ec) bound = local.port();
        }

        auto view = std::make_shared<P2pView>();
        view->code = start.code;
        view->session = p2p_random_hex(8);
        view->title = std::move(start.title);
        view->owner = std::move(start.owner);
        view->kind = start.kind;
        view->bound_port = bound;

        lr::PeerConfig config;
        config.ice_servers = std::move(start.ice_servers);
        config.policy = start.relay_only ? lr::IcePolicy::RelayOnly : lr::IcePolicy::All;
        config.name = "view/" + start.code;
        lr::PeerEvents events = peer_events(view);
        auto made = co_await m_engine.create_peer(std::move(config), std::move(events));
        if (!made) co_return fail(Error::message(made.error().text()));
        view->peer = std::move(*made);
        auto undo = [&view](const Error& e) {
            view->is_closed.store(true);
            view->stop->raise();
            view->peer->close("view start failed");
            return fail(Error::message(e.text()));
        };

        // The kind's first channel, and what runs once it opens.
        lr::ChannelOptions options;
        options.announced = true;
        std::shared_ptr<ChannelPump> pump;
        std::shared_ptr<OpenSignal> opened;
        std::shared_ptr<UdpForward> udp_forward;
        lr::ChannelEvents channel_events;
        if (start.kind == ViewKind::Http) {
            options.label = "http";
            pump = std::make_shared<ChannelPump>();
            channel_events = pump->events();
            channel_events.on_open = [env = std::weak_ptr<const ViewEnv>(m_env), view] {
                ctx::core_spawn(p2p_local_listener(env, view));
            };
        } else {
            opened = std::make_shared<OpenSignal>();
            if (start.kind == ViewKind::Udp) {
                options.label = "udp";
                options.delivery = lr::Delivery::UnorderedNoRetransmit;
                udp_forward = p2p_udp_prepare(std::move(*udp_socket), own_user_check(), std::move(port_released));
                channel_events = p2p_udp_events(udp_forward);
            } else {
                options.label = "ctl";
            }
            channel_events.on_open = [weak_env = std::weak_ptr<const ViewEnv>(m_env), opened, code = view->code,
                                      bound, proto = std::string(kind_name(start.kind))] {
                opened->raise();
                auto env = weak_env.lock();
                if (!env) return;
                auto event = view_state_event(code, "open");
                event["port"] = port_json(bound);
                event["proto"] = proto;
                env->emit_state(event);
            };
        }
        auto channel = co_await view->peer->open_channel(std::move(options), std::move(channel_events));
        if (!channel) co_return undo(channel.error());
        {
            std::lock_guard lock(view->channel_mutex);
            view->channel = *channel;
        }
        auto offer = co_await view->peer->create_offer();
        if (!offer) co_return undo(offer.error());
        auto local = co_await view->peer->set_local_description(*offer);
        if (!local) co_return undo(local.error());

        // The forwarding waits for the channel to open (or the view to stop).
        if (pump) ctx::core_spawn(p2p_view_channel_reader(view, *channel, pump, m_env));
        if (listener) p2p_tcp_accept_start(view, std::move(listener), opened, own_user_check());
        if (udp_forward) p2p_udp_start(view, *channel, udp_forward, opened);

        if (start.current && !start.current()) {  // a later start or stop of the code came meanwhile
            teardown(*view, "");
            co_return fail(Error::message("cancelled"));
        }
        if (auto replaced = m_views.put(view))
            teardown(*replaced, "");  // another start of the code in between
        if (start.opened_session) *start.opened_session = view->session;
        emit_signal(view->code, signal_description("offer", view->session, offer->sdp));
        ctx::core_spawn(p2p_view_watchdog(view, m_env, m_env->hooks.clock->now() + k_view_watchdog));

        Json result;
        result["port"] = port_json(bound);
        result["proto"] = kind_name(start.kind);
        co_return result;
    }

    asio::awaitable<void> close(std::string code, std::string reason,
                                std::optional<std::string> session) override {
        if (auto view = m_views.take(code, session)) teardown(*view, reason);
        co_return;
    }

    bool has_view(const std::string& code) const override { return m_views.find(code) != nullptr; }

    asio::awaitable<Result<void>> signal(std::string code, nlohmann::json payload,
                                         std::optional<std::string> from) override {
        auto view = m_views.find(code);
        if (!view) co_return Result<void>{};
        SignalTexts signal = p2p_read_signal(payload);
        if (signal.session != view->session) co_return Result<void>{};
        // Anyone who saw the offer knows the session: once an answer that named its sender is taken,
        // the view's sharer is that sender.
        if (!view->heard_from(from)) co_return Result<void>{};
        if (signal.type == "answer") {
            lr::Description answer{lr::SdpType::Answer, signal.sdp, {}};
            auto applied = co_await view->peer->set_remote_description(std::move(answer));
            if (!applied) co_return fail(Error::message(applied.error().text()));
            std::vector<P2pView::EarlyCandidate> early;
            {
                std::lock_guard lock(view->candidates_mutex);
                view->answered = true;
                view->sharer = from;
                early.swap(view->early_candidates);
            }
            for (auto& held : early) {
                if (from && held.from != from) continue;  // another sender's
                co_await view->peer->add_remote_candidate(std::move(held.candidate));
            }
        } else if (signal.type == "ice") {
            CandidateRecord record = p2p_read_candidate(payload);
            bool flood = record.candidate.size() > k_view_candidate_max;
            lr::IceCandidate candidate{record.sdp_mid.value_or(""), record.sdp_mline_index.value_or(0),
                                       record.candidate};
            if (!flood) {
                // The sharer's candidates may overtake its answer: they wait for it.
                std::lock_guard lock(view->candidates_mutex);
                if (!view->answered) {
                    if (view->early_candidates.size() < k_view_early_candidates_max) {
                        view->early_candidates.push_back({std::move(from), std::move(candidate)});
                        co_return Result<void>{};
                    }
                    flood = true;
                }
            }
            if (flood) {
                std::string reason = "Bağlantı kesildi";
                std::optional<std::string> session = view->session;
                co_await close(std::move(code), std::move(reason), std::move(session));
                co_return Result<void>{};
            }
            co_await view->peer->add_remote_candidate(std::move(candidate));  // a refused one is dropped
        } else if (signal.type == "bye") {
            std::string reason = "Paylaşım kapatıldı";
            std::optional<std::string> session = view->session;
            co_await close(std::move(code), std::move(reason), std::move(session));
        }
        co_return Result<void>{};
    }

    void stop_all(const std::string& reason = {}) override {
        for (auto& view : m_views.take_all()) teardown(*view, reason);
    }

    // The application goes: its views end with it, and tell nothing (its hooks may be gone already).
    ~LiveViewService() override {
        for (auto& view : m_views.take_all()) end_view(*view);
    }

  private:
    // The starts of one code, taken in turn.
    struct StartLine {
        ctx::AsyncMutex mutex;
        unsigned starts = 0;  // m_lines_mutex
    };
    std::shared_ptr<StartLine> enter_line(const std::string& code) {
        std::lock_guard lock(m_lines_mutex);
        auto& line = m_lines[code];
        if (!line) line = std::make_shared<StartLine>();
        ++line->starts;
        return line;
    }
    // A start's turn of its code, held from its lock to its answer.
    class LineTurn {
      public:
        LineTurn(LiveViewService& service, std::string code, std::shared_ptr<StartLine> line)
            : m_service(service), m_code(std::move(code)), m_line(std::move(line)) {}
        LineTurn(const LineTurn&) = delete;
        LineTurn& operator=(const LineTurn&) = delete;
        ~LineTurn() {
            m_line->mutex.unlock();
            std::lock_guard lock(m_service.m_lines_mutex);
            if (--m_line->starts == 0) m_service.m_lines.erase(m_code);
        }

      private:
        LiveViewService& m_service;
        std::string m_code;
        std::shared_ptr<StartLine> m_line;
    };

    // The port of the code's latest tcp or udp view, kept until its socket closed.
    void keep_port(const std::string& code, ctx::Pending<void> released) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_lines_mutex);
            id = ++m_next_port;
            m_ports[code] = {id, released};
        }
        released.on_ready([weak = weak_from_this(), code, id](const ctx::Joined<void>&) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->m_lines_mutex);
            if (auto it = self->m_ports.find(code); it != self->m_ports.end() && it->second.first == id)
                self->m_ports.erase(it);
        });
    }
    asio::awaitable<void> port_free(const std::string& code) {
        ctx::Pending<void> released;
        {
            std::lock_guard lock(m_lines_mutex);
            const auto it = m_ports.find(code);
            if (it == m_ports.end()) co_return;
            released = it->second.second;
        }
        (void)co_await ctx::wait_until(std::move(released), std::chrono::steady_clock::now() + k_view_port_wait);
    }

    OwnUserCheck own_user_check() const { return m_env->hooks.own_user ? m_env->hooks.own_user() : nullptr; }

    void emit_signal(const std::string& code, const Json& payload) const {
        if (!m_env->hooks.emit_signal) return;
        Json event;
        event["code"] = code;
        event["to"] = nullptr;
        event["payload"] = payload;
        m_env->hooks.emit_signal(event);
    }

    lr::PeerEvents peer_events(const std::shared_ptr<P2pView>& view) {
        lr::PeerEvents events;
        events.on_candidate = [weak = weak_from_this(), code = view->code,
                               session = view->session](std::optional<lr::IceCandidate> c) {
            auto self = weak.lock();
            if (!c || !self) return;
            CandidateRecord record{c->candidate, c->sdp_mid, static_cast<std::uint16_t>(c->sdp_mline_index)};
            self->emit_signal(code, signal_ice(session, record));
        };
        events.on_state = [weak = weak_from_this(), weak_view = std::weak_ptr<P2pView>(view), code = view->code,
                           session = view->session](lr::StateChange change) {
            if (weak.expired()) return;
            ctx::core_spawn(report_state(weak, weak_view, code, session, change.state));
        };
        return events;
    }

    // Runs after the change was handed over, maybe after the service is gone: then it tells nothing.
    static asio::awaitable<void> report_state(std::weak_ptr<LiveViewService> weak_self, std::weak_ptr<P2pView> weak,
                                              std::string code, std::string session, lr::ConnState state) {
        // A view that already ended (or never started) reports nothing more: its end said it.
        auto view = weak.lock();
        if (!view || view->is_closed.load() || weak_self.expired()) co_return;
        Json kind = nullptr;
        if (state == lr::ConnState::Connected) {
            if (auto route = co_await p2p_route_kind(view->peer)) kind = *route;
        }
        view.reset();
        auto self = weak_self.lock();
        if (!self) co_return;
        auto event = view_state_event(code, lr::conn_state_name(state));
        event["kind"] = kind;
        self->m_env->emit_state(event);
        // Only this view ends: a newer view of the code is not touched.
        if (state == lr::ConnState::Failed || state == lr::ConnState::Closed) {
            std::string reason = "Bağlantı kesildi";
            std::optional<std::string> only = session;
            co_await self->close(std::move(code), std::move(reason), std::move(only));
        }
    }

    // Every end of a view passes here once.
    void teardown(P2pView& view, const std::string& reason) {
        if (view.is_closed.exchange(true)) return;
        view.stop->raise();
        emit_signal(view.code, signal_bye(view.session));
        end_parts(view);
        if (!reason.empty() && m_env->hooks.run_script)
            m_env->hooks.run_script(p2p_window_label(view.code, view.session), closing_script(reason));
        auto event = view_state_event(view.code, "closed");
        event["reason"] = reason;
        m_env->emit_state(event);
    }

    // Ends a view without a word: when the service goes.
    static void end_view(P2pView& view) {
        if (view.is_closed.exchange(true)) return;
        view.stop->raise();
        end_parts(view);
    }

    // The view's local server, its waiting answers and WebSockets, and its connection end.
    static void end_parts(P2pView& view) {
        std::function<void()> server_stop;
        {
            std::lock_guard lock(view.server_mutex);
            server_stop = std::exchange(view.server_stop, nullptr);
        }
        if (server_stop) server_stop();
        std::map<std::uint32_t, PendingAnswer> pending;
        {
            std::lock_guard lock(view.pending_mutex);
            pending.swap(view.pending);
        }
        for (auto& [id, entry] : pending) {
            if (entry.head) entry.head->set(std::string("closed"));
            entry.body->end();
        }
        std::map<std::uint32_t, std::shared_ptr<WsFeed>> sockets;
        {
            std::lock_guard lock(view.sockets_mutex);
            sockets.swap(view.sockets);
        }
        for (auto& [id, feed] : sockets) feed->end();
        if (view.peer) view.peer->close("view closed");
    }

    lr::Engine& m_engine;
    std::shared_ptr<const ViewEnv> m_env;
    P2pViews m_views;
    std::mutex m_lines_mutex;
    std::map<std::string, std::shared_ptr<StartLine>> m_lines;  // m_lines_mutex; codes with a start under way
    // m_lines_mutex; by code, the latest port not yet let go
    std::map<std::string, std::pair<std::uint64_t, ctx::Pending<void>>> m_ports;
    std::uint64_t m_next_port = 0;  // m_lines_mutex
};

}  // namespace

std::shared_ptr<ViewService> p2p_live_view_service(lr::Engine& engine, ViewHooks hooks) {
    auto service = std::make_shared<LiveViewService>(engine, std::move(hooks));
    service->wire();
    return service;
}

}  // namespace velorn::core::share
