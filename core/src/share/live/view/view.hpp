#pragma once
// One view of another device's share and the table of views. A view is shared by the commands, its
// tasks and the WebRTC handlers; long-lived loops and handlers hold it weakly. Each table inside it
// has a lock of its own, held for one lookup, insertion or removal, never across a wait and never two
// at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/ctx/pending.hpp"
#include "core/src/link/rtc/peer_connection.hpp"
#include "core/src/share/http_channel.hpp"
#include "core/src/share/live/registry.hpp"
#include "core/src/share/live/ws/feed.hpp"
#include "core/src/share/view_service.hpp"

namespace velorn::core::share {

// The head of a forwarded answer, or the text of a failure.
struct AnswerHead {
    std::uint16_t status = 0;
    HeaderList headers;
};
using HeadOrError = std::variant<AnswerHead, std::string>;

// A forwarded request or WebSocket open waiting for its answer. The body feed carries Binary pieces,
// then Close when the body is complete or Error with the failure; a feed that ends without either
// was cut short.
struct PendingAnswer {
    std::optional<ctx::Completer<HeadOrError>> head;  // taken when the head (or a failure) is sent
    std::shared_ptr<WsFeed> body = std::make_shared<WsFeed>();
};

struct P2pView {
    std::string code;
    std::string session;
    std::string title;
    std::string owner;
    ViewKind kind = ViewKind::Http;
    std::optional<std::uint16_t> bound_port;  // tcp and udp
    std::shared_ptr<link::rtc::PeerConnection> peer;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::atomic<unsigned> tcp_active{0};
    std::atomic<std::uint32_t> next_id{1};
    std::atomic<bool> is_closed{false};

    std::mutex channel_mutex;
    std::shared_ptr<link::rtc::DataChannel> channel;  // channel_mutex; "http", "ctl" or "udp"

    std::mutex pending_mutex;
    std::map<std::uint32_t, PendingAnswer> pending;  // pending_mutex

    std::mutex sockets_mutex;
    std::map<std::uint32_t, std::shared_ptr<WsFeed>> sockets;  // sockets_mutex; to the browser

    std::mutex server_mutex;
    std::function<void()> server_stop;  // server_mutex; ends the local HTTP server's accept loop

    // A candidate of the sharer that came before its answer, with its sender when the relay named it.
    struct EarlyCandidate {
        std::optional<std::string> from;
        link::rtc::IceCandidate candidate;
    };
    std::mutex candidates_mutex;
    bool answered = false;                          // candidates_mutex
    std::optional<std::string> sharer;              // candidates_mutex; the answer's sender, when named
    std::vector<EarlyCandidate> early_candidates;   // candidates_mutex; before the answer

    // Whether a message of `from` counts: before the answer any does, after it only its sender's.
    bool heard_from(const std::optional<std::string>& from) {
        std::lock_guard lock(candidates_mutex);
        return !answered || !sharer || from == sharer;
    }

    std::shared_ptr<link::rtc::DataChannel> main_channel() {
        std::lock_guard lock(channel_mutex);
        return channel;
    }
    // The body feed of a pending request, when there is one.
    std::shared_ptr<WsFeed> body_of(std::uint32_t id);
    // Removes a pending request and ends its body feed.
    void drop_pending(std::uint32_t id);
    std::shared_ptr<WsFeed> socket_of(std::uint32_t id);
};

// The views of this device by share code; at most one per code.
class P2pViews {
  public:
    // Registers `view`; the view it replaced, to be closed by the caller.
    std::shared_ptr<P2pView> put(std::shared_ptr<P2pView> view);
    // Takes the view of `code` out; with `session`, only when it is that view.
    std::shared_ptr<P2pView> take(const std::string& code, const std::optional<std::string>& session);
    std::shared_ptr<P2pView> find(const std::string& code) const;
    std::vector<std::shared_ptr<P2pView>> take_all();

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<P2pView>> m_views;  // m_mutex
};

}  // namespace velorn::core::share
