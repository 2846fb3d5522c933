#pragma once
// The viewing side's parts as the view service wires them: the "http" channel's reader, the
// connection watchdog, the local HTTP server with its window, TCP pumps and UDP forwarding.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/share/live/channel/pump.hpp"
#include "core/src/share/live/view/view.hpp"

namespace velorn::core::share {

inline constexpr std::uint64_t k_view_body_max = 52'428'800;
inline constexpr std::chrono::seconds k_view_answer_timeout{60};
// How long a view waits for its connection before it reports "timeout", on the hooks' clock.
inline constexpr std::chrono::seconds k_view_watchdog{20};
// A sharer's candidates kept until its answer, and the longest candidate line taken: a real sharer
// finds a few dozen lines of a few hundred bytes; past either the view ends.
inline constexpr std::size_t k_view_early_candidates_max = 64;
inline constexpr std::size_t k_view_candidate_max = 4096;

// What a view's parts share with the service: its hooks and its close. The service alone holds it;
// the parts hold it weakly, so nothing of the hooks runs once the service is gone.
struct ViewEnv {
    ViewHooks hooks;
    std::function<boost::asio::awaitable<void>(std::string code, std::string reason,
                                               std::optional<std::string> session)>
        close;
    void emit_state(const nlohmann::ordered_json& event) const;
};

// "p2p:state" {code, role "viewer", state} to which the caller adds its members.
nlohmann::ordered_json view_state_event(const std::string& code, std::string_view state);

// One message of the "http" channel from the sharer, handed to the request or WebSocket it belongs
// to. Waits while that one's feed is full (a slow browser holds the channel back).
boost::asio::awaitable<void> p2p_view_channel_message(std::weak_ptr<P2pView> weak,
                                                      link::rtc::DataChannel::Message message);
// Reads the channel in order until it closes, then closes the view.
boost::asio::awaitable<void> p2p_view_channel_reader(std::weak_ptr<P2pView> weak,
                                                     std::shared_ptr<link::rtc::DataChannel> channel,
                                                     std::shared_ptr<ChannelPump> pump,
                                                     std::weak_ptr<const ViewEnv> env);
// "timeout" once, when the view is neither connected nor closed at `deadline` on the hooks' clock
// (k_view_watchdog after its start), and its service (which holds `env`) still there.
boost::asio::awaitable<void> p2p_view_watchdog(std::weak_ptr<P2pView> weak, std::weak_ptr<const ViewEnv> env,
                                               std::chrono::steady_clock::time_point deadline);

// The viewer window's title, "<title> · <owner> (P2P)", and the text of its banner naming the owner
// (shown by the window itself, above the page): each name as a dialog shows it and cut after 60
// characters.
std::string p2p_viewer_title(std::string_view title, std::string_view owner);
std::string p2p_banner_text(std::string_view owner);

// The http view's local side once its channel opened: the loopback listener, the gateway and the
// viewer window; reports "open" with the port or "error" while its service (which holds `env`) is there.
boost::asio::awaitable<void> p2p_local_listener(std::weak_ptr<const ViewEnv> env, std::shared_ptr<P2pView> view);

// A one-shot flag raised when a tcp or udp view's first channel opens.
using OpenSignal = StopSignal;

// Waits until `wanted` or `stop` is raised, or `limit` passed; true when `wanted` was raised and
// `stop` was not.
boost::asio::awaitable<bool> p2p_wait_raised(std::shared_ptr<StopSignal> wanted,
                                             std::shared_ptr<StopSignal> stop,
                                             std::chrono::milliseconds limit = std::chrono::hours(24 * 365));

void p2p_tcp_accept_start(std::weak_ptr<P2pView> weak, std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                          std::shared_ptr<OpenSignal> opened, OwnUserCheck own_user);

// The udp view's message handler for its channel (installed before the channel opens) and its pump.
// `released` completes once the socket is closed and its port free again.
struct UdpForward;
std::shared_ptr<UdpForward> p2p_udp_prepare(boost::asio::ip::udp::socket socket, OwnUserCheck own_user,
                                            ctx::Completer<void> released = {});
link::rtc::ChannelEvents p2p_udp_events(std::shared_ptr<UdpForward> forward);
void p2p_udp_start(std::shared_ptr<P2pView> view, std::shared_ptr<link::rtc::DataChannel> channel,
                   std::shared_ptr<UdpForward> forward, std::shared_ptr<OpenSignal> opened);

}  // namespace velorn::core::share
