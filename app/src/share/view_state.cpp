#include "app/src/share/view_state.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/share/exit.hpp"
#include "app/src/share/viewer_policy.hpp"
#include "app/src/webproxy/roads.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/url.hpp"
#include "platform/include/socket_owner.hpp"
#include "shell/include/app_loop.hpp"
#include "shell/include/windows.hpp"

namespace velorn::app::share {
namespace {

namespace cs = core::share;

struct OpenedWindow {
    std::string code;
    std::string session;
    std::string origin;
};

struct ShareViewState {
    std::shared_ptr<cs::ViewService> service;
    std::mutex mutex;
    std::map<std::string, OpenedWindow> windows;  // mutex; by label
};

std::shared_ptr<ShareViewState> view_state(lib::App& app) {
    if (auto state = app.states().get<ShareViewState>()) return state;
    app.states().manage(std::make_shared<ShareViewState>());  // a state another call kept first wins
    return app.states().get<ShareViewState>();
}

// Builds the window on the GTK thread; the shell's text when it cannot.
shell::ShellResult<> build_window(lib::App& app, const cs::ViewerWindow& window) {
    auto& windows = app.windows();
    auto state = view_state(app);
    // Windows of earlier views of the code go at once; each one's destroy handler ends only its own
    // view. Another code's windows stay, whatever their labels have in common.
    std::vector<std::string> earlier{window.label};
    {
        std::lock_guard lock(state->mutex);
        for (const auto& [label, opened] : state->windows)
            if (opened.code == window.code && label != window.label) earlier.push_back(label);
    }
    for (const auto& label : earlier)
        if (windows.has_window(label)) (void)windows.destroy_window(label);
    // Only an absolute address is shown; otherwise the parser's reason, and no window.
    if (auto parsed = core::net::parse_url(window.url); !parsed)
        return std::unexpected(parsed.error().text());
    {
        std::lock_guard lock(state->mutex);
        state->windows[window.label] = OpenedWindow{window.code, window.session, window.origin};
    }
    shell::WindowSpec spec;
    spec.label = window.label;
    spec.title = window.title;
    spec.url = window.url;
    spec.width = 1100;
    spec.height = 780;
    spec.isolated = true;
    spec.banner = window.banner;
    // The site's requests stay with its gateway: by its policy, and at the network, where every other
    // host (this computer's other ports, its network) is refused.
    spec.content_security_policy = share_viewer_policy(window.origin);
    spec.network = webproxy::closed_road(app, {webproxy::origin_direct_host(window.origin)});
    auto built = windows.open_window(spec);
    if (!built) {
        std::lock_guard lock(state->mutex);
        state->windows.erase(window.label);
    }
    return built;
}

// The window is built on the GTK thread. What the coroutine uses is in its own frame: the hook that
// started it may be gone before it ends. Once the application exits no window is built.
boost::asio::awaitable<Result<void>> open_viewer_window(std::shared_ptr<ShareAppGate> gate, cs::ViewerWindow window) {
    auto done = std::make_shared<core::ctx::Completer<shell::ShellResult<>>>();
    auto built = done->pending();
    gate->with([&](lib::App& app) {
        app.main_thread().post([gate, done = std::move(done), window = std::move(window)] {
            gate->with([&](lib::App& a) { done->set(build_window(a, window)); });
        });
    });
    // The posted work alone holds the completion: dropped unrun (the application stopped), the wait ends.
    done.reset();
    auto joined = co_await core::ctx::async_join(std::move(built));
    if (!joined) co_return fail(Error::message("channel closed"));
    if (!*joined) co_return fail(Error::message(joined->error()));
    co_return Result<void>{};
}

}  // namespace

cs::ViewHooks share_view_hooks(lib::App& app) {
    cs::ViewHooks hooks;
    auto gate = share_app_gate(app);
    hooks.emit_signal = [gate](const nlohmann::ordered_json& event) {
        gate->with([&](lib::App& a) { a.emit_all("p2p:signal-out", event); });
    };
    hooks.emit_state = [gate](const nlohmann::ordered_json& event) {
        gate->with([&](lib::App& a) { a.emit_all("p2p:state", event); });
    };
    hooks.open_window = [gate](cs::ViewerWindow window) { return open_viewer_window(gate, std::move(window)); };
    hooks.run_script = [gate](const std::string& label, const std::string& script) {
        gate->with([&](lib::App& a) {
            if (a.windows().has_window(label)) (void)a.windows().run_script(label, script);
        });
    };
    hooks.own_user = [] {
        // One socket-diagnostics socket per view port, not one per datagram.
        auto owners = std::make_shared<platform::SocketOwners>();
        return [owners](bool udp, const std::string& peer_address, std::uint16_t peer_port,
                        const std::string& local_address, std::uint16_t local_port) {
            const platform::TcpEnd peer{peer_address, peer_port};
            const platform::TcpEnd self{local_address, local_port};
            return udp ? owners->udp_peer_is_own_user(peer, self) : owners->tcp_peer_is_own_user(peer, self);
        };
    };
    return hooks;
}

std::shared_ptr<cs::ViewService> share_view_service(lib::App& app) {
    auto state = view_state(app);
    {
        std::lock_guard lock(state->mutex);
        if (state->service) return state->service;
    }
    auto service = cs::make_view_service(share_view_hooks(app));
    if (!service) return nullptr;
    std::lock_guard lock(state->mutex);
    if (!state->service) state->service = std::move(service);
    return state->service;
}

std::shared_ptr<cs::ViewService> share_view_service_built(lib::App& app) {
    auto state = view_state(app);
    std::lock_guard lock(state->mutex);
    return state->service;
}

void share_views_end(lib::App& app, const std::string& reason) {
    if (auto service = share_view_service_built(app)) service->stop_all(reason);
}

void share_viewer_window_destroyed(lib::App& app, const std::string& label) {
    auto state = view_state(app);
    std::optional<OpenedWindow> opened;
    std::shared_ptr<cs::ViewService> service;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->windows.find(label);
        if (it == state->windows.end()) return;
        opened = std::move(it->second);
        state->windows.erase(it);
        service = state->service;
    }
    if (!service) return;
    auto closing = service->close(opened->code, "", opened->session);
    core::ctx::core_spawn(std::move(closing));
}

bool share_viewer_navigation(lib::App& app, const std::string& label, const std::string& url) {
    auto state = view_state(app);
    std::lock_guard lock(state->mutex);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return false;
    const std::string& origin = it->second.origin;
    return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

}  // namespace velorn::app::share
