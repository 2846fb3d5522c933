#include "core/src/grants/link.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "core/src/ctx/spawn.hpp"

#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/grants/msg.hpp"

namespace velorn::core::grants {
namespace {

link::session::LinkRecord grants_record(std::span<const std::uint8_t> payload) {
    return {k_record_grants, {payload.begin(), payload.end()}};
}

// A peer's grants messages take effect at most once a gap: one that comes sooner waits for the gap's
// end, and of those only the latest is applied. A peer flipping its grants in a loop costs one file
// write and one change a gap, not one a message.
constexpr std::chrono::milliseconds k_peer_grants_gap{1000};
std::atomic<std::chrono::milliseconds::rep> g_peer_gap_ms{k_peer_grants_gap.count()};

std::chrono::milliseconds peer_gap() { return std::chrono::milliseconds(g_peer_gap_ms.load()); }

struct PeerPace {
    std::chrono::steady_clock::time_point applied{};
    std::optional<std::vector<std::uint8_t>> waiting;  // the latest message held back; a task will apply it
    std::string waiting_session;  // the session it came over; empty when none was known
    std::string session;          // the device's newest usable session
};

struct GrantsPacing {
    std::mutex mutex;
    std::map<std::int64_t, PeerPace> peers;
};

GrantsPacing& grants_pacing() {
    static GrantsPacing* const p = new GrantsPacing;  // never destroyed: a waiting task may outlive exit
    return *p;
}

void apply_peer_message(std::int64_t device_id, std::span<const std::uint8_t> message) {
    (void)grants_apply_msg(grants_store().get(), device_directory(), device_id, message);
}

boost::asio::awaitable<void> apply_when_due(std::int64_t device_id, std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    std::optional<std::vector<std::uint8_t>> message;
    {
        auto& pacing = grants_pacing();
        std::lock_guard lock(pacing.mutex);
        auto& pace = pacing.peers[device_id];
        message = std::exchange(pace.waiting, std::nullopt);
        pace.waiting_session.clear();
        pace.applied = std::chrono::steady_clock::now();
    }
    if (message) apply_peer_message(device_id, *message);
}

}  // namespace

void grants_control_listener(std::int64_t device_id, const link::session::LinkRecord& record) {
    if (record.kind != k_record_grants) return;
    if (!read_wire_msg(record.payload)) return;
    std::optional<std::chrono::milliseconds> wait;
    {
        auto& pacing = grants_pacing();
        std::lock_guard lock(pacing.mutex);
        auto& pace = pacing.peers[device_id];
        const auto now = std::chrono::steady_clock::now();
        const auto gap = peer_gap();
        if (pace.waiting) {
            pace.waiting = record.payload;  // the task already waiting applies this one instead
            pace.waiting_session = pace.session;
            return;
        }
        if (pace.applied != std::chrono::steady_clock::time_point{} && now - pace.applied < gap) {
            pace.waiting = record.payload;
            pace.waiting_session = pace.session;
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(pace.applied + gap - now);
        } else {
            pace.applied = now;
        }
    }
    if (wait) {
        // A runtime stopping never runs the task: the message is let go, or it would keep every later
        // one from this device waiting for a task that is not coming.
        const auto let_go = [device_id] {
            auto& pacing = grants_pacing();
            std::lock_guard lock(pacing.mutex);
            auto& pace = pacing.peers[device_id];
            pace.waiting.reset();
            pace.waiting_session.clear();
        };
        if (ctx::spawn_runtime().io().stopped()) return let_go();
        ctx::core_spawn(apply_when_due(device_id, *wait)).on_ready([let_go](const ctx::Joined<void>& ran) {
            if (!ran) let_go();
        });
        return;
    }
    apply_peer_message(device_id, record.payload);
}

void GrantsSessionListener::operator()(const link::session::SessionStatus& event) {
    using link::session::SessionState;
    const auto state = static_cast<SessionState>(event.state);
    if (state == SessionState::Closed) {
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_last_session.find(event.device_id);
                it != m_last_session.end() && it->second == event.session_id)
                m_last_session.erase(it);
        }
        // A held message is not applied after the session it came over ended, nor once the device
        // has no live session left. An older session closing after its successor began keeps it.
        const bool none_live = !link::session::live_session_for_device(*m_registry, event.device_id);
        auto& pacing = grants_pacing();
        std::lock_guard lock(pacing.mutex);
        auto it = pacing.peers.find(event.device_id);
        if (it == pacing.peers.end()) return;
        auto& pace = it->second;
        if (pace.session == event.session_id) pace.session.clear();
        if (none_live || pace.waiting_session.empty() || pace.waiting_session == event.session_id) {
            pace.waiting.reset();
            pace.waiting_session.clear();
        }
        return;
    }
    if (!link::session::session_usable(state)) return;
    {
        auto& pacing = grants_pacing();
        std::lock_guard lock(pacing.mutex);
        pacing.peers[event.device_id].session = event.session_id;
    }
    {
        std::lock_guard lock(m_mutex);
        auto [it, fresh] = m_last_session.try_emplace(event.device_id, event.session_id);
        if (!fresh) {
            if (it->second == event.session_id) return;  // ready <-> relay on one session sends once
            it->second = event.session_id;
        }
    }
    auto link = link::session::live_session_for_device(*m_registry, event.device_id);
    if (!link) return;
    const std::string message = grants_msg_for_peer(grants_store().get(), event.device_id);
    std::vector<link::session::LinkRecord> records;
    records.push_back(
        grants_record(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
    (void)link->send_records(std::move(records));  // the peer gets the grants next session if this fails
}

void grants_peer_gap_set(std::chrono::milliseconds gap) { g_peer_gap_ms.store(gap.count()); }

bool grants_peer_message_held(std::int64_t device_id) {
    auto& pacing = grants_pacing();
    std::lock_guard lock(pacing.mutex);
    auto it = pacing.peers.find(device_id);
    return it != pacing.peers.end() && it->second.waiting.has_value();
}

bool grants_link_sender(const link::session::LinkState& registry, std::int64_t device_id,
                        std::span<const std::uint8_t> message) {
    auto link = link::session::live_session_for_device(registry, device_id);
    if (!link || !link::session::session_usable(link->state())) return false;
    std::vector<link::session::LinkRecord> records;
    records.push_back(grants_record(message));
    return link->send_records(std::move(records)).has_value();
}

void grants_link_register() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto registry = link::session::session_registry();
        link::session::link_add_control_listener(
            std::make_shared<const link::session::ControlListener>(grants_control_listener))
            .keep();
        add_grants_sender(std::make_shared<const GrantsSender>([registry](
                                                                   std::int64_t device_id,
                                                                   std::span<const std::uint8_t> message) {
            return grants_link_sender(*registry, device_id, message);
        })).keep();
        auto listener = std::make_shared<GrantsSessionListener>(registry);
        link::session::link_add_session_listener(
            std::make_shared<const link::session::SessionListener>(
                [listener](const link::session::SessionStatus& status) { (*listener)(status); }))
            .keep();
    });
}

}  // namespace velorn::core::grants
