#pragma once
// The viewing side as the front-end commands reach it: views of another device's share started,
// stopped and fed the sharer's signalling. The service runs over the WebRTC adapter, so main (which
// owns the engine) sets the factory; without one no view can be started.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::share {

enum class ViewKind { Http, Tcp, Udp };

// What a view is started with.
struct ViewStart {
    std::string code;
    std::string title;
    std::string owner;
    std::vector<link::rtc::IceServer> ice_servers;
    bool relay_only = false;
    ViewKind kind = ViewKind::Http;
    std::uint16_t local_port = 0;  // tcp and udp; 0: a free port
    // Whether this start is still its code's latest (empty: always). One that is not ends only its
    // own view, registers nothing and answers "cancelled".
    std::function<bool()> current;
    // Set to the registered view's session (may be null); the caller keeps it alive through the start.
    std::string* opened_session = nullptr;
};

// The viewer window of an http view: built on the shell's thread, its page kept to `origin`, in a web
// context of its own without the command bridge, with `script` in its main frame.
struct ViewerWindow {
    std::string label;
    std::string url;
    std::string origin;  // "http://127.0.0.1:PORT"
    std::string title;
    std::string banner;  // the warning the window shows above the page, outside it
    std::string code;
    std::string session;  // the view that opened it: destroying the window closes only that one
};

using OwnUserCheck = std::function<bool(bool udp, const std::string& peer_address, std::uint16_t peer_port,
                                        const std::string& local_address, std::uint16_t local_port)>;

// What the service reports to the front end and asks of the shell.
struct ViewHooks {
    // `p2p:signal-out` {code, to, payload}.
    std::function<void(const nlohmann::ordered_json& event)> emit_signal;
    // `p2p:state` of a view (role "viewer").
    std::function<void(const nlohmann::ordered_json& event)> emit_state;
    // Closes the windows of earlier views of the code, builds the viewer window and answers once it
    // stands (or the shell's text). Without it an http view reports "error".
    std::function<boost::asio::awaitable<Result<void>>(ViewerWindow window)> open_window;
    // Runs a script in the window `label` when there is one; failures are dropped.
    std::function<void(const std::string& label, const std::string& script)> run_script;
    // Builds a tcp or udp view port's check of whether a local peer belongs to this user (peer
    // address, port; local address, port). The port keeps its check, and what the check keeps open,
    // while it lives, and asks it from one task at a time. Without it every peer is served.
    std::function<OwnUserCheck()> own_user;
    // The clock of the view's wait for its connection and of the gateway's wait for an answer (tests
    // move one by hand); it outlives the service and the runtime its views' tasks run on.
    const Clock* clock = &SystemClock::instance();
};

class ViewService {
  public:
    virtual ~ViewService() = default;
    // Ends a view of the same code first, then builds the new one: {port, proto} or the error text.
    // A start that fails registers nothing and leaves no connection behind.
    virtual boost::asio::awaitable<Result<nlohmann::ordered_json>> start(ViewStart start) = 0;
    // Ends the view of `code` (with `session`: only when it is still that view); nothing without one.
    virtual boost::asio::awaitable<void> close(std::string code, std::string reason,
                                               std::optional<std::string> session = std::nullopt) = 0;
    virtual bool has_view(const std::string& code) const = 0;
    // A signalling message of the sharer for the view `code`: "answer", "ice" and "bye" of the view's
    // session count, the rest is dropped. `from`, the sender's connection id when the relay names it:
    // once an answer that named its sender is taken, only that sender is heard. Errors are the
    // stack's texts for an answer it refuses.
    virtual boost::asio::awaitable<Result<void>> signal(std::string code, nlohmann::json payload,
                                                        std::optional<std::string> from = std::nullopt) = 0;
    // Ends every view: the application ends (no reason), or the user signs out (the reason their
    // windows show).
    virtual void stop_all(const std::string& reason = {}) = 0;
};

using ViewServiceFactory = std::function<std::shared_ptr<ViewService>(ViewHooks hooks)>;

void set_view_service_factory(ViewServiceFactory factory);
std::shared_ptr<ViewService> make_view_service(ViewHooks hooks);

// `n` random bytes as 2n lower-case hexadecimal digits.
std::string p2p_random_hex(std::size_t n);
// "p2p-", the ASCII letters and digits of `code`, "-" and the view's `session`: one label per view.
std::string p2p_window_label(std::string_view code, std::string_view session);

}  // namespace velorn::core::share
