#include "tests/share/share_pair.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "core/src/share/live/view/service_live.hpp"
#include "platform/include/socket_owner.hpp"

namespace velorn::test::share {

namespace asio = boost::asio;
namespace cs = core::share;
namespace lr = core::link::rtc;
using nlohmann::json;

SharePair::SharePair(const Clock& clock) {
    std::string error;
    runtime = core::ctx::Runtime::start({"view-test", 2, 4}, &error);
    if (!runtime) throw std::runtime_error("runtime: " + error);
    auto started = lr::Engine::start({lr::Networks::LoopbackOnly, runtime->handle()});
    if (!started) throw std::runtime_error("engine did not start");
    engine = std::move(*started);
    cs::HostHooks host_hooks;
    host_hooks.emit_signal = [this](const nlohmann::ordered_json& event) {
        json payload = json::parse(event["payload"].dump());
        std::string code = event["code"];
        core::ctx::spawn_on(runtime->handle(), relay_to_view(code, payload));
    };
    host_hooks.ask_admission = [](std::string, std::string, std::string,
                                  cs::AdmissionGiveUp) -> asio::awaitable<bool> { co_return true; };
    host = cs::p2p_live_host_service(*engine, std::move(host_hooks));
    cs::ViewHooks hooks;
    hooks.emit_signal = [this](const nlohmann::ordered_json& event) {
        json payload = json::parse(event["payload"].dump());
        std::string code = event["code"];
        if (payload["type"] == "offer") offers->push(payload);
        core::ctx::spawn_on(runtime->handle(), relay_to_host(code, payload));
    };
    hooks.emit_state = [s = states](const nlohmann::ordered_json& event) { s->push(json::parse(event.dump())); };
    hooks.open_window = [w = windows](cs::ViewerWindow window) -> asio::awaitable<Result<void>> {
        w->push(std::move(window));
        co_return Result<void>{};
    };
    hooks.own_user = [] {
        auto owners = std::make_shared<velorn::platform::SocketOwners>();
        return [owners](bool udp, const std::string& peer_address, std::uint16_t peer_port,
                        const std::string& local_address, std::uint16_t local_port) {
            const velorn::platform::TcpEnd peer{peer_address, peer_port};
            const velorn::platform::TcpEnd self{local_address, local_port};
            return udp ? owners->udp_peer_is_own_user(peer, self) : owners->tcp_peer_is_own_user(peer, self);
        };
    };
    hooks.clock = &clock;
    views = cs::p2p_live_view_service(*engine, std::move(hooks));
}

SharePair::~SharePair() {
    views->stop_all();
    host->stop_all();
    engine->stop();
    // The runtime ends before the services go: the relays of the ends' last messages (each view's
    // and share's "bye", a final candidate) run on it and call the services through this pair.
    runtime.reset();
}

asio::awaitable<void> SharePair::relay_to_view(std::string code, json payload) {
    std::optional<std::string> from = "sharer-1";
    (void)co_await views->signal(std::move(code), std::move(payload), std::move(from));
}

asio::awaitable<void> SharePair::relay_to_host(std::string code, json payload) {
    std::optional<std::string> from = "viewer-1";
    std::optional<std::string> user = "ayşe";
    (void)co_await host->signal(std::move(code), std::move(from), std::move(user), std::move(payload));
}

void SharePair::finish(asio::awaitable<void> task) {
    auto joined = core::ctx::spawn_on(runtime->handle(), std::move(task)).join();
    if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
}

void SharePair::share(const std::string& code, const std::string& kind, std::uint16_t port) {
    cs::ShareSettings settings;
    settings.code = code;
    settings.scheme = kind == "http" ? "http" : kind;
    settings.host = "127.0.0.1";
    settings.address = "127.0.0.1";
    settings.port = port;
    settings.kind = kind;
    settings.max_viewers = 2;
    finish(host->start(std::move(settings)));
}

json SharePair::view(const std::string& code, cs::ViewKind kind) {
    cs::ViewStart start;
    start.code = code;
    start.title = "Site";
    start.owner = "ayşe";
    start.kind = kind;
    auto started = rtc::run(runtime->handle(), views->start(std::move(start)));
    if (!started) throw std::runtime_error("view: " + started.error().text());
    return json::parse(started->dump());
}

std::optional<json> SharePair::state(const std::string& code, const std::string& name) {
    return states->take_if([&](const json& e) { return e["code"] == code && e["state"] == name; },
                           std::chrono::seconds(30));
}

int connect_loopback(std::uint16_t port, int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velorn::test::share
