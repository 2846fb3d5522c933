#pragma once
// The sharing side's handling of a viewer's signalling messages: an offer of an admitted viewer is
// answered with a peer connection of its own, its candidates are applied and its "bye" closes it.
// Candidates and "bye" count only with the viewer's session; an offer needs the sender's connection
// id and user name.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/share/live/registry.hpp"

namespace velorn::core::share {

struct HostSignalDeps {
    link::rtc::Engine* engine = nullptr;
    // Hands a payload to the front end (`p2p:signal-out` with the share's code and the viewer's id).
    std::function<void(const std::string& code, const std::string& to, const nlohmann::ordered_json& payload)>
        emit_signal;
    // Asks the sharing user whether `user` may view the share with the offer of `slot`; false when
    // refused, not answered, or given up because the offer ended.
    std::function<boost::asio::awaitable<bool>(const P2pHost& host, const ViewerSlot& slot, const std::string& user)>
        ask_admission;
    // A connection state change of a viewer (for `p2p:state`).
    std::function<void(const std::string& code, const std::string& from, const std::string& user,
                       link::rtc::StateChange change)>
        on_state;
    // The handler of the data channels one viewer's connection opens, made once per connection;
    // without it the viewer's channels are closed.
    std::function<std::function<link::rtc::ChannelEvents(std::shared_ptr<link::rtc::DataChannel>)>(
        std::shared_ptr<P2pHost> host, std::shared_ptr<StopSignal> stop)>
        channel_handler;
};

// One signalling message from the viewer `from` (user `from_user`) to `host`. Errors are texts for
// the front end (the limit, the stack's texts for a description it refuses); messages that do not
// count are dropped without one.
boost::asio::awaitable<Result<void>> p2p_host_signal(const HostSignalDeps& deps,
                                                     std::shared_ptr<P2pHost> host, std::string from,
                                                     std::optional<std::string> from_user,
                                                     nlohmann::json payload);

}  // namespace velorn::core::share
