#pragma once
// The sharing side as the front-end commands reach it: shares started, stopped and listed, viewers
// dropped and their signalling messages handled. The service runs over the WebRTC adapter, so main
// (which owns the engine) sets the factory; without one no share can be started.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/share/share_settings.hpp"

namespace velorn::core::share {

// How a question about a viewer is given up: called with what ends the question, it runs that when
// the share ends or the viewer is dropped (at once when it has) while the returned handle lives.
using AdmissionGiveUp = std::function<std::shared_ptr<void>(std::function<void()>)>;

// What the service reports to the front end and asks of the sharing user.
struct HostHooks {
    // `p2p:signal-out` {code, to, payload}.
    std::function<void(const nlohmann::ordered_json& event)> emit_signal;
    // `p2p:state` of a viewer (role "host").
    std::function<void(const nlohmann::ordered_json& event)> emit_state;
    // Whether `user` may view the share `code` (`target`: its "scheme://host:port"); false when
    // refused, not answered in time, or given up (`give_up`) because the share ended or the sharing
    // user dropped that viewer.
    std::function<boost::asio::awaitable<bool>(std::string code, std::string user, std::string target,
                                               AdmissionGiveUp give_up)>
        ask_admission;
};

struct PeerEntry {
    std::string connection_id;
    std::string user;
    std::string state;                // the connection's state text
    std::optional<std::string> kind;  // "relay", "srflx" or "host"; none before a pair is selected
};

class HostService {
  public:
    virtual ~HostService() = default;
    // Registers the share; a share it replaces under the same code is torn down before it returns.
    virtual boost::asio::awaitable<void> start(ShareSettings settings) = 0;
    // Takes the share out and closes its viewers (each forward of theirs ends); nothing without one.
    virtual boost::asio::awaitable<void> stop(std::string code) = 0;
    virtual boost::asio::awaitable<void> peer_gone(std::string code, std::string connection_id) = 0;
    virtual boost::asio::awaitable<std::vector<PeerEntry>> peers(std::string code) = 0;
    // A signalling message of a viewer for the share `code`; dropped (no error) when there is no such
    // share or no sender. Errors are the texts the front end shows.
    virtual boost::asio::awaitable<Result<void>> signal(std::string code, std::optional<std::string> from,
                                                        std::optional<std::string> from_user,
                                                        nlohmann::json payload) = 0;
    virtual bool has_share(const std::string& code) const = 0;
    // Stops every share (the application ends).
    virtual void stop_all() = 0;
};

using HostServiceFactory = std::function<std::shared_ptr<HostService>(HostHooks hooks)>;

// Set once by main before the front end can call; later calls replace it.
void set_host_service_factory(HostServiceFactory factory);
// A new service with `hooks`; null when no factory was set.
std::shared_ptr<HostService> make_host_service(HostHooks hooks);

}  // namespace velorn::core::share
