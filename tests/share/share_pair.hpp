#pragma once
// The sharing and the viewing side in one process on one engine, the signalling relayed between the
// two services as the front ends would (the sharer's messages as from "sharer-1", the viewer's as
// from "viewer-1" of user "ayşe"), every viewer admitted.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/share/host_service.hpp"
#include "core/src/share/view_service.hpp"
#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::test::share {

struct SharePair {
    // The services' handlers and the relays between them run here; it ends first.
    std::unique_ptr<core::ctx::Runtime> runtime;
    std::unique_ptr<core::link::rtc::Engine> engine;
    std::shared_ptr<core::share::HostService> host;
    std::shared_ptr<core::share::ViewService> views;
    std::shared_ptr<rtc::Received<nlohmann::json>> states = std::make_shared<rtc::Received<nlohmann::json>>();
    std::shared_ptr<rtc::Received<core::share::ViewerWindow>> windows =
        std::make_shared<rtc::Received<core::share::ViewerWindow>>();
    // The views' offers.
    std::shared_ptr<rtc::Received<nlohmann::json>> offers = std::make_shared<rtc::Received<nlohmann::json>>();

    explicit SharePair(const Clock& clock = SystemClock::instance());
    ~SharePair();
    SharePair(const SharePair&) = delete;
    SharePair& operator=(const SharePair&) = delete;

    boost::asio::awaitable<void> relay_to_view(std::string code, nlohmann::json payload);
    boost::asio::awaitable<void> relay_to_host(std::string code, nlohmann::json payload);
    // Shares 127.0.0.1:`port` under `code` ("http", "tcp" or "udp").
    void share(const std::string& code, const std::string& kind, std::uint16_t port);
    // Views `code`; the start's answer.
    nlohmann::json view(const std::string& code, core::share::ViewKind kind);
    // The next "p2p:state" of `code` in state `name`, within 30 s.
    std::optional<nlohmann::json> state(const std::string& code, const std::string& name);
    // Runs `task` on the runtime and waits for it.
    void finish(boost::asio::awaitable<void> task);
};

// A TCP connection to 127.0.0.1:`port` whose reads give up after 60 s; with `receive_buffer`, that
// little room of its own (a client that takes little at a time). -1 when it cannot connect.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

}  // namespace velorn::test::share
