// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/connect/lan_session.hpp"

#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/frame/frame_sealer.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/lan/session_link.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/pipe_line.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::connect {
namespace {

inline constexpr log::Target k_lan_session_log{"velorn_core::link::lan_direct"};
inline constexpr std::size_t k_lan_keepalive_history = 8;
inline constexpr std::chrono::seconds k_lan_close_wait{2};  // for another close of the session to end

// A close by the transport; the first one to end an open session tells the `lost` hook (not when the
// peer said it closes: its link ends right after its word).
boost::asio::awaitable<void> close_lost(std::shared_ptr<LanSession> s) {
    const bool open = !s->closing() && !s->link->peer_closed.load();
    co_await s->close(CloseCause::transport());
    if (open && s->timings.lost && !s->lost_told.exchange(true)) s->timings.lost(s->link->peer_id);
}

// The session as the LAN link's reader sees it; holds it weakly (the registry owns it).
class LanReaderPort final : public lan::LanSessionPort {
  public:
    LanReaderPort(std::weak_ptr<LanSession> session, std::weak_ptr<session::LinkSession> link,
                  std::shared_ptr<session::FrameLine> line)
        : m_session(std::move(session)), m_link(std::move(link)), m_line(std::move(line)) {}
    bool closed() const override {
        auto s = m_session.lock();
        return !s || s->closing();
    }
    boost::asio::awaitable<void> close_transport() override {
        if (auto s = m_session.lock()) co_await close_lost(std::move(s));
    }
    boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) override {
        auto s = m_session.lock();
        if (!s) co_return chan::chan_fail(chan::ChanError::closed());
        co_return co_await s->apply_signal(std::move(sig));
    }
    bool deliver_data(noise_tcp::Bytes body) override { return session::link_line_deliver(m_link, m_line, std::move(body)); }

  private:
    std::weak_ptr<LanSession> m_session;
    std::weak_ptr<session::LinkSession> m_link;
    std::shared_ptr<session::FrameLine> m_line;  // the session's relay line, which these frames came on
};

// Keep-alive every tick; a session silent for longer than the limit closes.
boost::asio::awaitable<void> lan_session_drive(std::weak_ptr<LanSession> weak) {
    for (;;) {
        auto s = weak.lock();
        if (!s || s->link->closing.load() || s->link->stopped.load()) co_return;
        const auto& link = s->link;
        const auto now = link->clock.now();
        std::uint32_t seq = link->keepalive_seq.fetch_add(1) + 1;
        if (seq == 0) seq = 1;
        link->keepalive_history.with([&](auto& h) {
            h.push_back({seq, std::chrono::steady_clock::now()});
            while (h.size() > k_lan_keepalive_history) h.pop_front();
        });
        std::vector<std::uint8_t> ka;
        frame::put_u32le(ka, seq);
        frame::put_u32le(ka, 0);
        (void)link->send_records({frame::LinkRecord{session::k_record_keepalive, ka}});
        const auto last = link->last_received.get();
        if (now > last && now - last > s->timings.silence) {
            co_await close_lost(s);
            co_return;
        }
        // A peer that reads nothing keeps the line's writer in one frame while its own frames still come.
        if (auto line = link->relay_line.get()) {
            const auto since = line->writing_since();
            const auto at = std::chrono::steady_clock::now();
            if (since && at > *since && at - *since > s->timings.write_stall) {
                k_lan_session_log.info("link lan {}: {} ms'dir yazılamıyor; oturum kapanıyor", link->peer_id,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(at - *since).count());
                co_await close_lost(s);
                co_return;
            }
        }
        auto stop = link->stop.wait();
        const auto tick = s->timings.tick;
        s.reset();  // the wait holds the session only weakly
        co_await ctx::wait_until(stop, std::chrono::steady_clock::now() + tick);
    }
}

boost::asio::awaitable<void> close_local(std::shared_ptr<LanSession> s) { co_await s->close(CloseCause::local()); }
boost::asio::awaitable<void> close_revoked(std::shared_ptr<LanSession> s) {
    co_await s->close(CloseCause::session_ended("revoked"));
}

class RegistryLanHost final : public lan::LanSessionHost {
  public:
    RegistryLanHost(std::weak_ptr<SessionRegistry> registry, LanSessionOptions timings)
        : m_registry(std::move(registry)), m_timings(std::move(timings)) {
        m_timings.lost = [slot = m_lost, own = m_timings.lost](std::int64_t device_id) {
            if (own) own(device_id);
            std::function<void(std::int64_t)> hook;
            {
                std::lock_guard lock(slot->mutex);
                hook = slot->hook;
            }
            if (hook) hook(device_id);
        };
    }
    void set_lost_hook(std::function<void(std::int64_t)> hook) override {
        std::lock_guard lock(m_lost->mutex);
        m_lost->hook = std::move(hook);
    }
    bool session_live(std::int64_t device_id) override {
        auto r = m_registry.lock();
        return r && r->live(device_id);
    }
    bool session_open(lan::LanSessionStart start) override {
        auto r = m_registry.lock();
        if (!r) {
            start.link->shutdown();
            return false;
        }
        return lan_session_open(r, std::move(start), m_timings) != nullptr;
    }
    void session_end(std::int64_t device_id) override {
        auto r = m_registry.lock();
        if (!r) return;
        if (auto lan = std::dynamic_pointer_cast<LanSession>(r->session_for(device_id)); lan && !lan->closing()) {
            k_lan_session_log.info("link lan {}: cihaz izin listesinden çıktı; oturum kapanıyor", device_id);
            ctx::core_spawn(close_revoked(std::move(lan)));
        }
    }
    void sessions_end() override {
        auto r = m_registry.lock();
        if (!r) return;
        for (auto& live : r->sessions()) {
            if (auto lan = std::dynamic_pointer_cast<LanSession>(live); lan && !lan->closing())
                ctx::core_spawn(close_local(std::move(lan)));
        }
    }

  private:
    struct LostSlot {
        std::mutex mutex;
        std::function<void(std::int64_t)> hook;
    };
    std::weak_ptr<SessionRegistry> m_registry;
    const std::shared_ptr<LostSlot> m_lost = std::make_shared<LostSlot>();
    LanSessionOptions m_timings;  // its `lost` tells the hook set here
};

}  // namespace

namespace {

// Which of two LAN sessions of one device both sides keep: the smaller ranks first.
std::pair<std::int64_t, std::string> lan_rank(bool dialled, std::int64_t local_id, std::int64_t peer_id,
                                              const std::string& session_id) {
    return {dialled ? local_id : peer_id, session_id};
}
std::pair<std::int64_t, std::string> lan_rank(const session::LinkSession& s) {
    return lan_rank(s.initiator, s.local_id, s.peer_id, s.session_id);
}

}  // namespace

bool LanSession::stays_before(const LiveSession& newer) const {
    const auto* lan = dynamic_cast<const LanSession*>(&newer);
    return lan && !closing() && lan_rank(*link) < lan_rank(*lan->link);
}

boost::asio::awaitable<chan::ChanResult<void>> LanSession::apply_signal(signal::Sig) {
    co_return chan::chan_fail(chan::ChanError::proto("unexpected_signal"));
}

boost::asio::awaitable<void> LanSession::close(CloseCause cause) {
    co_await session::link_session_close(link, std::move(cause));
    // A close already under way (the sign-out's, say) has its close record on the way: the link is
    // shut once that one has ended the session, not under it.
    const auto until = std::chrono::steady_clock::now() + k_lan_close_wait;
    while (!link->stopped.load() && std::chrono::steady_clock::now() < until) {
        auto stopping = link->stop.wait();
        if (link->stopped.load()) break;
        (void)co_await ctx::wait_until(std::move(stopping), until);
    }
    noise->shutdown();
}

void LanSession::stop_now() {
    link->closing.store(true);
    link->stopped.store(true);
    link->stop.wake_all();
    noise->shutdown();
}

std::shared_ptr<LanSession> lan_session_open(const std::shared_ptr<SessionRegistry>& registry, lan::LanSessionStart start,
                                             LanSessionOptions timings) {
    // Everything the session spawns (its reader, lines, dispatch and the channels they open) runs on the
    // links' I/O runtime, where its socket polls.
    auto on_link_runtime = ctx::link_runtime_handle().enter();
    // Dials that crossed: the session both sides keep is live here already.
    if (auto live = std::dynamic_pointer_cast<LanSession>(registry->session_for(start.peer_id));
        live && !live->closing() &&
        lan_rank(*live->link) < lan_rank(start.dialled, start.local.device_id, start.peer_id, start.session_id)) {
        k_lan_session_log.info("link lan {}: {} oturumu sürüyor; {} bağı kapatıldı", start.peer_id, live->session_id(),
                               start.session_id);
        start.link->shutdown();
        return live;
    }
    // The id is claimed before anything is built: a session in progress under it keeps its entries,
    // which the refused one's end would otherwise take with it.
    if (!registry->claim_session_id(start.session_id, start.peer_id)) {
        k_lan_session_log.warn("link lan {}: {} oturumu zaten var; bağ reddedildi", start.peer_id, start.session_id);
        start.link->shutdown();
        return nullptr;
    }
    session::SessionInit init;
    init.session_id = start.session_id;
    init.local = session::PeerRecord{start.local.name, start.local.platform, start.local.code, start.local.device_id};
    ctx::Key32 peer_key{};
    std::copy(start.peer_key.begin(), start.peer_key.end(), peer_key.begin());
    init.peer = session::PeerRecord{start.peer_name, start.peer_platform, grants::kvm_key_fingerprint(peer_key), start.peer_id};
    init.peer_key = start.peer_key;
    init.initiator = start.dialled;
    init.lan_direct = true;
    std::weak_ptr<SessionRegistry> weak_registry = registry;
    init.on_closed = std::make_shared<session::OnClosed>(
        [weak_registry](const session::PeerRecord& peer, const std::string& session_id) {
            if (auto r = weak_registry.lock()) r->remove(peer.device_id, session_id);
        });
    init.timings = timings.session;
    init.admission = timings.admission;
    init.clock = &registry->clock();
    auto link = session::LinkSession::create(std::move(init));

    auto noise = start.link;
    auto data = std::make_shared<lan::LanDataLink>(noise);
    auto transport = session::pipe_line_transport(data, [noise] { noise->shutdown(); });
    // The Noise TCP link is the encryption: the line is not sealed a second time. The link's reader
    // hands its frames on itself.
    auto line = session::link_chan_new_fed(link, session::LineKind::Relay, 0, std::move(transport));
    session::link_relay_install(*link, line);
    link->set_path(static_cast<std::uint8_t>(noise_tcp::PathCode::LanDirect));

    auto s = std::make_shared<LanSession>(link, noise, timings);
    auto kept = registry->insert(s);
    if (kept != s) return std::dynamic_pointer_cast<LanSession>(kept);  // the new one closes
    link->set_state(SessionState::Ready);
    ctx::core_spawn(lan::lan_session_reader(noise, std::make_shared<LanReaderPort>(s, link, std::move(line)), timings.tick));
    ctx::core_spawn(lan_session_drive(s));
    k_lan_session_log.info("link lan {}: sunucusuz oturum ({})", start.peer_id, start.dialled ? "bağlanan" : "kabul eden");
    return s;
}

std::shared_ptr<lan::LanSessionHost> lan_session_host(std::weak_ptr<SessionRegistry> registry, LanSessionOptions timings) {
    return std::make_shared<RegistryLanHost>(std::move(registry), std::move(timings));
}

}  // namespace velorn::core::link::connect
