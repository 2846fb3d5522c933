#pragma once
// What the background manager, the event paths and a background host share: the host's inbox, its
// status record and its entry in the extension state. Light on purpose: the extension state's header
// includes it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

// The answer to one dependency call: a JSON value or {code, message}.
using BgReply = BridgeResult<nlohmann::ordered_json>;

// One waiting caller of a dependency call: the first of an answer, the host letting go of the call
// (the host ended) and the caller's time-out completes it; the others do nothing.
class BgReplySlot {
  public:
    explicit BgReplySlot(std::function<void(BgReply)> done) : m_done(std::move(done)) {}
    void answer(BgReply reply) { complete(std::move(reply)); }
    void drop();
    void expire();

  private:
    void complete(BgReply reply);
    std::mutex m_mutex;
    std::function<void(BgReply)> m_done;  // empty once completed
};

struct BgEvent {
    std::string name;
    std::string payload_json;  // compact; each receiving host has its own copy
};
struct BgInvoke {
    std::string name;
    std::string args_json;
    std::shared_ptr<BgReplySlot> reply;
};
struct BgStop {};
using BgMessage = std::variant<BgEvent, BgInvoke, BgStop>;

// Events waiting in one inbox at most, by count and by payload bytes; past that new events are
// dropped (the stop never is).
inline constexpr std::size_t k_bg_inbox_events_max = 256;
inline constexpr std::size_t k_bg_inbox_bytes_max = 16 * 1024 * 1024;
// Argument bytes of the invocations waiting in one inbox: past them a new invocation is refused
// (Dropped), unless none waits.
inline constexpr std::size_t k_bg_inbox_invoke_bytes_max = 64 * 1024 * 1024;

// The host's inbox: first in, first out, any number of senders on any thread, one reader (the host
// thread). Sending never blocks. Closed when the last sender goes or the host ends.
class BgInbox {
  public:
    explicit BgInbox(std::string ext_id) : m_ext_id(std::move(ext_id)) {}

    enum class Sent { Queued, Dropped, Closed };
    Sent send(BgMessage message);

    // The host side. `waker` runs (under the inbox's lock, so it must only post) whenever a message
    // arrives or the inbox closes; cleared before the host's loop goes away.
    void set_waker(std::function<void()> waker);
    std::optional<BgMessage> take();
    // A stop, or a closed inbox, is waiting anywhere in the queue.
    bool stop_pending();
    bool closed_and_empty();
    // The host has ended: later sends fail; invocations still queued lose their caller's wait.
    void close_reader();
    // The last sender went.
    void close_writers();

  private:
    std::mutex m_mutex;
    std::deque<BgMessage> m_queue;
    std::function<void()> m_waker;
    std::string m_ext_id;
    std::size_t m_events = 0;
    std::size_t m_event_bytes = 0;
    std::size_t m_invoke_bytes = 0;
    bool m_reader_gone = false;
    bool m_writers_gone = false;
    bool m_stop_queued = false;
    bool m_dropping = false;  // one warning per burst of dropped events
};

// The sending end the manager keeps: dropping it closes the inbox for good.
class BgSender {
  public:
    explicit BgSender(std::shared_ptr<BgInbox> inbox) : m_inbox(std::move(inbox)) {}
    BgSender(BgSender&&) noexcept = default;
    BgSender& operator=(BgSender&& o) noexcept {
        if (this != &o) {
            release();
            m_inbox = std::move(o.m_inbox);
        }
        return *this;
    }
    BgSender(const BgSender&) = delete;
    ~BgSender() { release(); }

    BgInbox::Sent send(BgMessage message) const {
        return m_inbox ? m_inbox->send(std::move(message)) : BgInbox::Sent::Closed;
    }

  private:
    void release() {
        if (m_inbox) m_inbox->close_writers();
        m_inbox.reset();
    }
    std::shared_ptr<BgInbox> m_inbox;
};

// A host's status, shared by the manager, the status command, the scheduler and the host thread.
struct ExtBgStatus {
    std::mutex mutex;
    bool running = true;
    std::optional<std::string> error;
    std::uint64_t started_at = 0;  // Unix seconds
    bool restart_wanted = false;   // a newer host waits for this one to end
    bool stuck_reported = false;
};

struct ExtBgEntry {
    std::string version;
    BgSender inbox;
    std::shared_ptr<ExtBgStatus> status;
};

}  // namespace velorn::app::ext
