#include "core/src/link/session/link_session.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::session {
namespace {

std::uint8_t first_counter_id(std::int64_t local_id, std::int64_t peer_id) { return local_id < peer_id ? 16 : 17; }

struct NoAutoConnect {
    std::mutex mutex;
    std::set<std::int64_t> ids;
};
NoAutoConnect& no_auto_connect() {
    static NoAutoConnect s;
    return s;
}

}  // namespace

PeerAdmission grants_admission(std::int64_t peer_device_id) {
    auto store = grants::grants_store();
    return {grants::grants_to_me(store.get(), grants::device_directory(), peer_device_id),
            grants::usage_flags(store.get(), peer_device_id)};
}

void link_no_auto_connect_add(std::int64_t device_id) {
    std::lock_guard lock(no_auto_connect().mutex);
    no_auto_connect().ids.insert(device_id);
}
void link_no_auto_connect_remove(std::int64_t device_id) {
    std::lock_guard lock(no_auto_connect().mutex);
    no_auto_connect().ids.erase(device_id);
}
bool link_no_auto_connect_has(std::int64_t device_id) {
    std::lock_guard lock(no_auto_connect().mutex);
    return no_auto_connect().ids.contains(device_id);
}

LinkSession::LinkSession(Token, SessionInit init)
    : session_id(std::move(init.session_id)),
      local(std::move(init.local)),
      local_id(local.device_id),
      peer_id(init.peer.device_id),
      peer_key(init.peer_key),
      initiator(init.initiator),
      lan_direct(init.lan_direct),
      lan_bulk(init.lan_bulk),
      context(init.context ? std::move(init.context) : link_context()),
      events(std::move(init.events)),
      fail_sink(std::move(init.fail_sink)),
      on_closed(std::move(init.on_closed)),
      api(std::move(init.api)),
      registry(init.registry ? std::move(init.registry) : session_registry()),
      admission(init.admission ? std::move(init.admission) : AdmissionSource(grants_admission)),
      hold_off(init.hold_off ? std::move(init.hold_off) : std::function<void(std::int64_t)>(link_no_auto_connect_add)),
      timings(init.timings),
      clock(init.clock ? *init.clock : static_cast<const Clock&>(SystemClock::instance())),
      path_byte(std::make_shared<std::atomic<std::uint8_t>>(0)),
      rtt(std::make_shared<std::atomic<std::uint32_t>>(0)),
      m_peer(std::move(init.peer)) {
    next_channel_id.set(first_counter_id(local_id, peer_id));
    const auto now = clock.now();
    last_received.set(now);
    usage_marks.set(UsageMarks{now, 0, 0});
    expires_at.set(init.expires_at);
}

std::shared_ptr<LinkSession> LinkSession::create(SessionInit init) {
    auto session = std::make_shared<LinkSession>(Token{}, std::move(init));
    session->sink = make_session_sink(session);
    session->announce();
    return session;
}

LinkSession::~LinkSession() {
    // A session dropped without a close still ends its lines' tasks.
    for (auto& [id, line] : lines.take()) line->shut();
    if (auto l = relay_line.take()) l->shut();
    if (auto l = bulk_line.take()) l->shut();
}

std::uint8_t LinkSession::state_byte() const { return m_state.get(); }

SessionState LinkSession::state() const { return static_cast<SessionState>(state_byte()); }

void LinkSession::set_state(SessionState s) {
    store_state(s);
    announce();
}

void LinkSession::store_state(SessionState s) { m_state.set(static_cast<std::uint8_t>(s)); }

void LinkSession::set_path(std::uint8_t p) {
    path_byte->store(p);
    path_known.store(true);
}

std::uint8_t LinkSession::path_code() const {
    if (!path_known.load()) return 255;
    return std::min<std::uint8_t>(path_byte->load(), 5);
}

noise_tcp::PathCode LinkSession::path() const { return static_cast<noise_tcp::PathCode>(path_code()); }

void LinkSession::set_peer_flags(std::uint32_t flags) {
    peer_flags.store(flags);
    peer_flags_known.store(true);
}

SessionStatus LinkSession::status() const {
    SessionStatus s;
    s.session_id = session_id;
    s.device_id = peer_id;
    s.state = state_byte();
    s.path = path_code();
    const auto r = rtt->load();
    if (r != 0) s.rtt_ms = r;
    channels.with([&](const auto& table) {
        for (const auto& [id, entry] : table)
            if (!entry.pending) s.channels.push_back(entry.kind);
    });
    std::sort(s.channels.begin(), s.channels.end());
    s.channels.erase(std::unique(s.channels.begin(), s.channels.end()), s.channels.end());
    return s;
}

void LinkSession::announce() const {
    auto now = status();
    if (now.state == static_cast<std::uint8_t>(SessionState::Closed) && m_closed_announced.exchange(true)) return;
    emit_link_session(now, events.get());
}

void LinkSession::close_channel(std::uint8_t channel, std::uint8_t code) {
    link_chan_close(*this, channel, code, CloseCause::local());
}

void LinkSession::close_channel_as(std::uint8_t channel, std::uint8_t code, const CloseCause& cause) {
    link_chan_close(*this, channel, code, cause);
}

chan::ChanResult<void> LinkSession::send_records(std::vector<LinkRecord> records) {
    return link_frame_send(*this, frame::k_control_channel, false, frame::control_frame(records));
}

std::shared_ptr<media_tx::MediaSender> LinkSession::media_sender() const {
    if (relay_line.get() || state() != SessionState::Ready) return nullptr;
    return media.get();
}

boost::asio::awaitable<chan::ChanResult<OpenedChannel>> LinkSession::open_channel(
    std::uint8_t kind, std::string label, std::unique_ptr<ChanHandler> handler) {
    auto self = shared_from_this();
    co_return co_await link_session_open_channel(self, kind, std::move(label), std::move(handler));
}

boost::asio::awaitable<void> LinkSession::close(CloseCause cause) {
    auto self = shared_from_this();
    co_await link_session_close(self, std::move(cause));
}

}  // namespace velorn::core::link::session
