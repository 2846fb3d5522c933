#include "core/src/share/live/host_service_live.hpp"

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/host_signal.hpp"
#include "core/src/share/live/registry.hpp"
#include "core/src/share/live/route_kind.hpp"

namespace velorn::core::share {
namespace {

namespace lr = link::rtc;

std::string target_text(const ShareSettings& s) {
    const bool v6 = s.host.find(':') != std::string::npos;
    return s.scheme + "://" + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

void teardown(P2pHost& host) {
    for (auto& viewer : host.stop()) p2p_close_peer(viewer, "share stopped");
}

class LiveHostService final : public HostService, public std::enable_shared_from_this<LiveHostService> {
  public:
    LiveHostService(lr::Engine& engine, HostHooks hooks) : m_hooks(std::move(hooks)) {
        m_deps.engine = &engine;
        m_deps.ask_admission = [ask = m_hooks.ask_admission](const P2pHost& host, const ViewerSlot& slot,
                                                             const std::string& user) -> boost::asio::awaitable<bool> {
            if (!ask) co_return false;
            // The question ends, as a no, when the offer does (its share stops, or its viewer is dropped).
            AdmissionGiveUp give_up = slot.on_end();
            co_return co_await ask(host.settings().code, user, target_text(host.settings()), std::move(give_up));
        };
        m_deps.channel_handler = [](std::shared_ptr<P2pHost> host, std::shared_ptr<StopSignal> stop) {
            return p2p_host_channels(host->settings(), std::move(stop));
        };
    }

    // A viewer's peer may still report a candidate or a change after the service went (its close is
    // handed to the stack's thread): through the service only, so nothing reaches the hooks then.
    void wire() {
        m_deps.emit_signal = [weak = weak_from_this()](const std::string& code, const std::string& to,
                                                       const nlohmann::ordered_json& payload) {
            auto self = weak.lock();
            if (!self || !self->m_hooks.emit_signal) return;
            nlohmann::ordered_json event;
            event["code"] = code;
            event["to"] = to;
            event["payload"] = payload;
            self->m_hooks.emit_signal(event);
        };
        m_deps.on_state = [weak = weak_from_this()](const std::string& code, const std::string& from,
                                                    const std::string& user, lr::StateChange change) {
            if (weak.expired()) return;
            auto task = report_state(weak, code, from, user, change.state);
            ctx::core_spawn(std::move(task));
        };
    }

    boost::asio::awaitable<void> start(ShareSettings settings) override {
        auto replaced = m_hosts.start(std::make_shared<P2pHost>(std::move(settings)));
        if (replaced) teardown(*replaced);
        co_return;
    }

    boost::asio::awaitable<void> stop(std::string code) override {
        if (auto host = m_hosts.remove(code)) teardown(*host);
        co_return;
    }

    boost::asio::awaitable<void> peer_gone(std::string code, std::string connection_id) override {
        auto host = m_hosts.find(code);
        if (!host) co_return;
        if (auto viewer = host->drop(connection_id)) p2p_close_peer(*viewer, "peer gone");
    }

    boost::asio::awaitable<std::vector<PeerEntry>> peers(std::string code) override {
        std::vector<PeerEntry> out;
        auto host = m_hosts.find(code);
        if (!host) co_return out;
        for (auto& viewer : host->viewers()) {
            PeerEntry entry;
            entry.connection_id = viewer.connection_id;
            entry.user = viewer.user;
            entry.kind = co_await p2p_route_kind(viewer.peer);
            entry.state = viewer.peer ? std::string(lr::conn_state_name(viewer.peer->state())) : "new";
            out.push_back(std::move(entry));
        }
        co_return out;
    }

    boost::asio::awaitable<Result<void>> signal(std::string code, std::optional<std::string> from,
                                                std::optional<std::string> from_user, nlohmann::json payload) override {
        auto host = m_hosts.find(code);
        if (!host || !from) co_return Result<void>{};
        co_return co_await p2p_host_signal(m_deps, std::move(host), std::move(*from), std::move(from_user),
                                           std::move(payload));
    }

    bool has_share(const std::string& code) const override { return m_hosts.find(code) != nullptr; }

    void stop_all() override {
        for (auto& host : m_hosts.take_all()) teardown(*host);
    }

    // The application goes: its shares' viewers are closed with it.
    ~LiveHostService() override {
        for (auto& host : m_hosts.take_all()) teardown(*host);
    }

  private:
    // Runs after the change was handed over, maybe after the service is gone: then it tells nothing.
    static boost::asio::awaitable<void> report_state(std::weak_ptr<LiveHostService> weak,
                                                     std::string code, std::string from, std::string user,
                                                     lr::ConnState state) {
        std::optional<std::string> kind;
        if (state == lr::ConnState::Connected) {
            std::shared_ptr<lr::PeerConnection> peer;
            if (auto self = weak.lock()) peer = self->peer_of(code, from);
            kind = co_await p2p_route_kind(std::move(peer));
        }
        auto self = weak.lock();
        if (!self) co_return;
        self->emit_state(code, from, user, state, kind);
    }

    std::shared_ptr<lr::PeerConnection> peer_of(const std::string& code, const std::string& from) const {
        auto host = m_hosts.find(code);
        if (!host) return nullptr;
        for (auto& viewer : host->viewers())
            if (viewer.connection_id == from) return viewer.peer;
        return nullptr;
    }

    void emit_state(const std::string& code, const std::string& from, const std::string& user,
                    lr::ConnState state, const std::optional<std::string>& kind) const {
        if (!m_hooks.emit_state) return;
        nlohmann::ordered_json event;
        event["code"] = code;
        event["role"] = "host";
        event["connectionId"] = from;
        event["user"] = user;
        event["state"] = std::string(lr::conn_state_name(state));
        event["kind"] = kind ? nlohmann::ordered_json(*kind) : nlohmann::ordered_json(nullptr);
        m_hooks.emit_state(event);
    }

    HostHooks m_hooks;
    HostSignalDeps m_deps;
    P2pHosts m_hosts;
};

}  // namespace

std::shared_ptr<HostService> p2p_live_host_service(lr::Engine& engine, HostHooks hooks) {
    auto service = std::make_shared<LiveHostService>(engine, std::move(hooks));
    service->wire();
    return service;
}

}  // namespace velorn::core::share
