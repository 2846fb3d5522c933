#include "core/src/link/lan/direct.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <sys/socket.h>

#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise_tcp/socket_deadline.hpp"

namespace velorn::core::link::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr log::Target k_log{"velorn_core::link::lan_direct"};
constexpr std::uint8_t k_magic[4] = {'V', 'L', 'D', '1'};

struct Slot {
    std::mutex mutex;
    std::shared_ptr<LanDirectState> state;
};
Slot& slot() {
    static Slot s;
    return s;
}

noise_tcp::SocketDeadline arm(tcp::socket& socket, std::chrono::milliseconds after) {
    return noise_tcp::socket_deadline(socket, after);
}

std::array<std::uint8_t, k_hello_len> hello_bytes(std::int64_t device_id, const Nonce& nonce) {
    std::array<std::uint8_t, k_hello_len> out{};
    std::copy(std::begin(k_magic), std::end(k_magic), out.begin());
    const auto id = static_cast<std::uint64_t>(device_id);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    std::copy(nonce.begin(), nonce.end(), out.begin() + 12);
    return out;
}

chan::ChanError cap(const char* code) { return chan::ChanError::cap(code); }

}  // namespace

LanDirectState::LanDirectState(std::shared_ptr<LanPeers> peers, std::shared_ptr<LanSessionHost> host, LanTimings timings)
    : incoming(timings.stall_grace), m_peers(std::move(peers)), m_host(std::move(host)), m_timings(timings) {
    if (m_peers && m_host)
        m_peers->set_gone_hook([host = std::weak_ptr<LanSessionHost>(m_host)](std::int64_t device_id) {
            if (auto h = host.lock()) h->session_end(device_id);
        });
}

void LanDirectState::set_identity(std::optional<LanIdentity> identity) {
    std::lock_guard lock(m_identity_mutex);
    m_identity = std::move(identity);
}

std::optional<LanIdentity> LanDirectState::identity() const {
    std::lock_guard lock(m_identity_mutex);
    return m_identity;
}

void LanDirectState::sign_out() {
    {
        std::lock_guard lock(m_open_mutex);
        m_signed_out = true;
        set_identity(std::nullopt);
    }
    (void)m_peers->sign_out();
    {
        // The account's devices as discovery found them go too; a sign-in's browse finds them again.
        std::lock_guard lock(m_discovered_mutex);
        m_discovered.clear();
        m_strangers.clear();
        m_vouched.clear();
    }
    m_host->sessions_end();
    service_wake.wake_all();
    discovery_seen.wake_all();  // a dial waiting for an advertisement ends
    dial_ended.wake_all();      // and a connect waiting for another's dial
}

void LanDirectState::sign_in() {
    {
        std::lock_guard lock(m_open_mutex);
        m_signed_out = false;
    }
    m_peers->sign_in();
    service_wake.wake_all();
}

bool LanDirectState::signed_out() const {
    std::lock_guard lock(m_open_mutex);
    return m_signed_out;
}

bool LanDirectState::adopt_identity(LanIdentity identity) {
    {
        std::lock_guard lock(m_open_mutex);
        if (m_signed_out) return false;
        set_identity(std::move(identity));
    }
    service_wake.wake_all();
    return true;
}

bool LanDirectState::listed_with(std::int64_t device_id, const noise::PublicKey& key) const {
    const auto peer = m_peers->lookup(device_id);
    return peer && std::equal(peer->key.begin(), peer->key.end(), key.begin(), key.end());
}

bool LanDirectState::open_session(LanSessionStart start) {
    std::unique_lock lock(m_open_mutex);
    // The device may have left the allow list (or changed its key) while its handshake ran.
    if (m_signed_out || !identity() || !listed_with(start.peer_id, start.peer_key)) {
        lock.unlock();
        start.link->shutdown();
        return false;
    }
    const auto peer_id = start.peer_id;
    const auto peer_key = start.peer_key;
    if (!m_host->session_open(std::move(start))) return false;
    // Forgotten while the session was registered: the gone hook may have found none to end.
    if (!listed_with(peer_id, peer_key)) {
        m_host->session_end(peer_id);
        return false;
    }
    session_opened.wake_all();
    return true;
}

void LanDirectState::set_status(caps_registry::Cap status) {
    {
        std::lock_guard lock(m_status_mutex);
        m_status = status;
    }
    if (m_status_hook) m_status_hook(status);
}

void LanDirectState::set_status_hook(std::function<void(const caps_registry::Cap&)> hook) {
    m_status_hook = std::move(hook);
}

void LanDirectState::stop() {
    if (m_stopped.exchange(true)) return;
    {
        // Shutting the listening socket wakes its pending accept (which then fails) on whichever
        // thread runs it; the socket object itself stays with the service task.
        std::lock_guard lock(m_listener_mutex);
        if (m_listener_fd >= 0) ::shutdown(m_listener_fd, SHUT_RDWR);
    }
    service_wake.wake_all();
    discovery_seen.wake_all();
    dial_ended.wake_all();
}

void LanDirectState::set_listener_fd(int fd) {
    std::lock_guard lock(m_listener_mutex);
    m_listener_fd = fd;
    if (fd >= 0 && m_stopped.load()) ::shutdown(fd, SHUT_RDWR);
}

caps_registry::Cap LanDirectState::status() const {
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void LanDirectState::mark_stranger_locked(std::int64_t device_id, Discovered& entry) {
    entry.listing = Listing::Stranger;
    entry.seen = ++m_seen;
    m_strangers.emplace(entry.seen, device_id);
}

// A device listed or forgotten since the marks were taken: its mark follows the allow list, so a
// device listed after its discovery is no longer made room for, and a forgotten one may be.
void LanDirectState::relist_locked() {
    const auto changes = m_peers->changes();
    if (changes == m_listed_at) return;
    m_listed_at = changes;
    for (auto& [id, entry] : m_discovered) {
        const bool listed = m_peers->lookup(id).has_value();
        if (listed && entry.listing == Listing::Stranger) {
            m_strangers.erase(entry.seen);
            entry.listing = Listing::Listed;
        } else if (!listed && entry.listing == Listing::Listed) {
            mark_stranger_locked(id, entry);
        }
    }
}

void LanDirectState::store_locked(std::int64_t device_id, LanAddresses where) {
    relist_locked();
    auto& entry = m_discovered[device_id];
    if (entry.listing == Listing::Stranger) m_strangers.erase(entry.seen);
    entry.where = std::move(where);
    entry.listing = Listing::Listed;
    if (!m_peers->lookup(device_id)) mark_stranger_locked(device_id, entry);
    while (m_strangers.size() > k_max_strangers) {
        m_discovered.erase(m_strangers.begin()->second);
        m_strangers.erase(m_strangers.begin());
    }
}

void LanDirectState::set_discovered(std::int64_t device_id, LanAddresses where) {
    {
        std::lock_guard lock(m_discovered_mutex);
        store_locked(device_id, std::move(where));
    }
    discovery_seen.wake_all();
}

void LanDirectState::add_discovered(std::int64_t device_id, tcp::endpoint at) {
    record_candidate(device_id, std::move(at));
    discovery_seen.wake_all();
}

void LanDirectState::record_candidate(std::int64_t device_id, tcp::endpoint at) {
    std::lock_guard lock(m_discovered_mutex);
    LanAddresses where;
    std::optional<tcp::endpoint> proven;
    if (auto it = m_discovered.find(device_id); it != m_discovered.end()) {
        where = it->second.where;
        proven = it->second.proven;
    }
    auto& known = where.endpoints;
    if (std::find(known.begin(), known.end(), at) == known.end()) {
        const auto verified = [&](const tcp::endpoint& e) { return e == proven || vouched_locked(device_id, e.address()); };
        auto out = known.end();
        if (known.size() >= k_max_addresses) {
            // An advertisement proves nothing: one that nothing vouches for takes the place of the
            // newest such candidate, so the ones found first (the device's own, found before a flood
            // that names it) stay, and it never takes the place of a vouched one. A vouched newcomer
            // takes the place of the oldest candidate nothing vouches for, else of the oldest not
            // proven.
            if (verified(at)) {
                out = std::find_if(known.begin(), known.end(), [&](const tcp::endpoint& e) { return !verified(e); });
                if (out == known.end())
                    out = std::find_if(known.begin(), known.end(), [&](const tcp::endpoint& e) { return e != proven; });
            } else {
                auto newest = std::find_if(known.rbegin(), known.rend(), [&](const tcp::endpoint& e) { return !verified(e); });
                if (newest != known.rend()) out = std::prev(newest.base());
            }
            if (out == known.end()) {
                store_locked(device_id, std::move(where));  // seen, but no room for it
                return;
            }
            known.erase(out);
        }
        known.push_back(std::move(at));
    }
    store_locked(device_id, std::move(where));
}

void LanDirectState::proven_discovered(std::int64_t device_id, const tcp::endpoint& at) {
    std::lock_guard lock(m_discovered_mutex);
    auto it = m_discovered.find(device_id);
    if (it == m_discovered.end()) return;
    auto& known = it->second.where.endpoints;
    if (auto found = std::find(known.begin(), known.end(), at); found != known.end()) {
        std::rotate(known.begin(), found, found + 1);
        it->second.proven = at;
    }
}

void LanDirectState::drop_discovered(std::int64_t device_id, const tcp::endpoint& at) {
    std::lock_guard lock(m_discovered_mutex);
    auto it = m_discovered.find(device_id);
    if (it == m_discovered.end() || it->second.proven == at) return;
    // The last one stays: the device may only have been slow to listen, and it is announced once.
    auto& known = it->second.where.endpoints;
    if (known.size() > 1) std::erase(known, at);
}

void LanDirectState::forget_discovered(std::int64_t device_id) {
    std::lock_guard lock(m_discovered_mutex);
    m_vouched.erase(device_id);
    auto it = m_discovered.find(device_id);
    if (it == m_discovered.end()) return;
    if (it->second.listing == Listing::Stranger) m_strangers.erase(it->second.seen);
    m_discovered.erase(it);
}

void LanDirectState::vouch(std::int64_t device_id, const asio::ip::address& at) {
    std::lock_guard lock(m_discovered_mutex);
    auto& seen = m_vouched[device_id];
    std::erase(seen, at);
    seen.insert(seen.begin(), at);
    if (seen.size() > k_max_vouched) seen.resize(k_max_vouched);
}

bool LanDirectState::vouched_locked(std::int64_t device_id, const asio::ip::address& at) const {
    auto it = m_vouched.find(device_id);
    return it != m_vouched.end() && std::find(it->second.begin(), it->second.end(), at) != it->second.end();
}

bool LanDirectState::known_caller(const asio::ip::address& caller) const {
    std::lock_guard lock(m_discovered_mutex);
    for (const auto& [id, seen] : m_vouched)
        if (std::find(seen.begin(), seen.end(), caller) != seen.end() && m_peers->lookup(id)) return true;
    return false;
}

std::optional<LanAddresses> LanDirectState::discovered(std::int64_t device_id) const {
    std::lock_guard lock(m_discovered_mutex);
    auto it = m_discovered.find(device_id);
    if (it == m_discovered.end()) return std::nullopt;
    // In dialling order: the proven one (kept first), then those at a vouched address.
    auto where = it->second.where;
    std::stable_partition(where.endpoints.begin(), where.endpoints.end(), [&](const tcp::endpoint& e) {
        return e == it->second.proven || vouched_locked(device_id, e.address());
    });
    return where;
}

std::optional<std::uint64_t> LanDirectState::claim_dial(std::int64_t device_id) {
    std::lock_guard lock(m_dialling_mutex);
    auto [it, claimed] = m_dialling.try_emplace(device_id);
    if (!claimed) {
        it->second.again = true;
        return std::nullopt;
    }
    it->second.token = ++m_claims;
    return it->second.token;
}

std::optional<std::uint64_t> LanDirectState::claim_connect(std::int64_t device_id) {
    std::lock_guard lock(m_dialling_mutex);
    auto [it, claimed] = m_dialling.try_emplace(device_id);
    if (!claimed && !it->second.paused) return std::nullopt;
    // A paused claim is taken over with what discovery asked meanwhile: should this dial fail too,
    // that makes the one more dial after it.
    it->second.token = ++m_claims;
    it->second.paused = false;
    return it->second.token;
}

void LanDirectState::pause_dial(std::int64_t device_id, std::uint64_t claim) {
    {
        std::lock_guard lock(m_dialling_mutex);
        auto it = m_dialling.find(device_id);
        if (it == m_dialling.end() || it->second.token != claim) return;
        it->second.paused = true;
    }
    dial_ended.wake_all();
}

bool LanDirectState::dial_again(std::int64_t device_id, std::uint64_t claim) {
    {
        std::lock_guard lock(m_dialling_mutex);
        auto it = m_dialling.find(device_id);
        if (it == m_dialling.end() || it->second.token != claim) return false;
        if (std::exchange(it->second.again, false)) {
            it->second.paused = false;
            return true;
        }
        m_dialling.erase(it);
    }
    dial_ended.wake_all();
    return false;
}

void LanDirectState::release_dial(std::int64_t device_id, std::uint64_t claim) {
    {
        std::lock_guard lock(m_dialling_mutex);
        auto it = m_dialling.find(device_id);
        if (it == m_dialling.end() || it->second.token != claim) return;
        m_dialling.erase(it);
    }
    dial_ended.wake_all();
}

bool LanDirectState::dial_claimed(std::int64_t device_id) const {
    std::lock_guard lock(m_dialling_mutex);
    return m_dialling.contains(device_id);
}

void lan_direct_publish(std::shared_ptr<LanDirectState> state) {
    std::lock_guard lock(slot().mutex);
    if (!slot().state) slot().state = std::move(state);
}

std::shared_ptr<LanDirectState> lan_direct_state() {
    std::lock_guard lock(slot().mutex);
    return slot().state;
}

std::string lan_session_id(const Nonce& dialler_nonce) {
    std::string id = "lan-";
    for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", dialler_nonce[i]);
    return id;
}

std::vector<std::uint8_t> lan_binding(const std::string& session_id, std::int64_t a, std::int64_t b,
                                      const Nonce& dialler_nonce, const Nonce& acceptor_nonce) {
    std::string text = fmt::format("vlink-lan/1|{}|{}|{}|", session_id, std::min(a, b), std::max(a, b));
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), dialler_nonce.begin(), dialler_nonce.end());
    out.insert(out.end(), acceptor_nonce.begin(), acceptor_nonce.end());
    return out;
}

asio::awaitable<chan::ChanResult<void>> lan_hello_write(tcp::socket& socket, std::int64_t device_id, const Nonce& nonce) {
    const auto bytes = hello_bytes(device_id, nonce);
    boost::system::error_code ec;
    const auto n = co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n != bytes.size()) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

asio::awaitable<chan::ChanResult<std::pair<std::int64_t, Nonce>>> lan_hello_read(tcp::socket& socket,
                                                                                 std::chrono::milliseconds wait) {
    std::array<std::uint8_t, k_hello_len> bytes{};
    auto deadline = arm(socket, wait);
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (deadline.fired->load()) co_return chan::chan_fail(chan::ChanError::timeout());
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    if (!std::equal(std::begin(k_magic), std::end(k_magic), bytes.begin()))
        co_return chan::chan_fail(chan::ChanError::proto("lan_magic"));
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = id << 8 | bytes[4 + i];
    Nonce nonce{};
    std::copy(bytes.begin() + 12, bytes.end(), nonce.begin());
    co_return std::pair{static_cast<std::int64_t>(id), nonce};
}

namespace {

// The hellos over one connected candidate: the device id its hello names must be the one dialled.
asio::awaitable<chan::ChanResult<Nonce>> dial_hello(const LanIdentity& identity, std::int64_t peer_id, tcp::socket& socket,
                                                    const Nonce& nonce, std::chrono::milliseconds wait) {
    if (auto sent = co_await lan_hello_write(socket, identity.device_id, nonce); !sent) co_return chan::chan_fail(sent.error());
    auto hello = co_await lan_hello_read(socket, wait);
    if (!hello) co_return chan::chan_fail(hello.error());
    if (hello->first != peer_id) co_return chan::chan_fail(chan::ChanError::proto("lan_peer"));
    co_return hello->second;
}

// The handshake over a candidate whose hello came; the link once the device proved its key there.
asio::awaitable<chan::ChanResult<std::shared_ptr<noise_tcp::NoiseTcpLink>>> dial_handshake(
    const LanIdentity& identity, const LanPeer& peer, std::int64_t peer_id, tcp::socket socket, const Nonce& nonce,
    const Nonce& peer_nonce, std::chrono::milliseconds wait) {
    const auto session_id = lan_session_id(nonce);
    auto prologue = lan_binding(session_id, identity.device_id, peer_id, nonce, peer_nonce);
    noise::PublicKey peer_key{};
    std::copy(peer.key.begin(), peer.key.end(), peer_key.begin());
    noise::SecretKey secret = identity.secret;
    auto opened = co_await noise_tcp::noise_tcp_handshake(std::move(socket), std::move(secret), peer_key, std::move(prologue),
                                                          {}, true, noise_tcp::PathCode::LanDirect, wait);
    if (!opened) co_return chan::chan_fail(opened.error());
    co_return opened->link;
}

// One dial's candidates, raced: each starts a stagger after the one before it, or as soon as one has
// ended, so a candidate that never answers holds the others up by the stagger only. Handshakes take
// turns: the device may be behind two candidates, and is asked for one handshake at a time. A turn lasts until its peer answers or `handshake_turn` has passed, so one that
// answers the hello and then stalls holds the next candidate up by that much only. The first candidate
// where the device proves its key ends the dial (a later one is shut before this side says anything
// on it, so the device, which takes up only a link the dialler spoke on, keeps the same session); the
// others are cancelled, and a cancelled one is kept (it did not fail). Everything ends by the dial's
// deadline.
struct DialRace {
    // Each candidate runs on a strand of its own, where its socket's cancel is posted.
    struct Attempt {
        std::mutex mutex;
        std::shared_ptr<tcp::socket> socket;  // while it connects or exchanges hellos
    };

    explicit DialRace(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}

    const std::chrono::steady_clock::time_point deadline;
    std::mutex mutex;
    bool over = false;  // the device answered, or the dial gave up
    bool opened = false;  // a candidate's link was taken for the session
    const Attempt* turn = nullptr;  // the handshake under way that holds the turn
    std::chrono::steady_clock::time_point turn_since;
    std::size_t ended = 0;
    std::optional<chan::ChanResult<void>> reached;  // the outcome where the device proved its key
    std::optional<chan::ChanError> refused;         // the first candidate that connected but failed
    std::vector<std::shared_ptr<Attempt>> attempts;
    ctx::WakeSignal wake;
    ctx::AsyncMutex handshake_turn;

    bool is_over() {
        std::lock_guard lock(mutex);
        return over;
    }
    // What is left of the dial, capped at `limit`; zero once it is past.
    std::chrono::milliseconds left(std::chrono::milliseconds limit) const {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::clamp(rest, std::chrono::milliseconds(0), limit);
    }
    // Waits for the handshake turn: false when the race ended or the deadline passed first.
    asio::awaitable<bool> take_turn(const Attempt& me, std::chrono::milliseconds turn_length) {
        for (;;) {
            auto woken = wake.wait();  // before the look, so no release after it goes unseen
            std::chrono::steady_clock::time_point until;
            {
                std::lock_guard lock(mutex);
                const auto now = std::chrono::steady_clock::now();
                if (over || now >= deadline) co_return false;
                if (!turn || now - turn_since >= turn_length) {
                    turn = &me;
                    turn_since = now;
                    co_return true;
                }
                until = std::min(turn_since + turn_length, deadline);
            }
            (void)co_await ctx::wait_until(std::move(woken), until);
        }
    }
    void give_turn(const Attempt& me) {
        {
            std::lock_guard lock(mutex);
            if (turn == &me) turn = nullptr;
        }
        wake.wake_all();
    }
    // Whether this candidate's link is the one for the session: only the first to ask gets it.
    bool take_open() {
        std::lock_guard lock(mutex);
        return !std::exchange(opened, true);
    }
    // Ends the race: what still connects or waits for a hello is cancelled.
    void close() {
        std::vector<std::shared_ptr<Attempt>> list;
        {
            std::lock_guard lock(mutex);
            over = true;
            list = attempts;
        }
        for (const auto& a : list) {
            std::shared_ptr<tcp::socket> socket;
            {
                std::lock_guard lock(a->mutex);
                socket = a->socket;
            }
            if (!socket) continue;
            // On the socket's own strand: the candidate may be using it right now. A socket the
            // handshake took meanwhile is left empty by the move, and the cancel does nothing.
            asio::post(socket->get_executor(), [socket] {
                boost::system::error_code ignored;
                socket->cancel(ignored);
            });
        }
    }
    // A candidate's end; true when it counts as failed (the race still on).
    bool end(std::optional<chan::ChanError> connected_but) {
        bool failed = false;
        {
            std::lock_guard lock(mutex);
            ++ended;
            failed = !over;
            if (failed && connected_but && !refused) refused = std::move(connected_but);
        }
        wake.wake_all();
        return failed;
    }
    void end_reached(chan::ChanResult<void> outcome) {
        {
            std::lock_guard lock(mutex);
            ++ended;
            if (!reached) reached = std::move(outcome);
        }
        close();
        wake.wake_all();
    }
};

asio::awaitable<void> dial_candidate(std::shared_ptr<LanDirectState> state, std::shared_ptr<DialRace> race,
                                     std::shared_ptr<DialRace::Attempt> me, LanIdentity identity, LanPeer peer,
                                     std::int64_t peer_id, tcp::endpoint to) {
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    auto& attempt = *socket;
    const auto held = [&](std::shared_ptr<tcp::socket> s) {
        std::lock_guard lock(me->mutex);
        me->socket = std::move(s);
    };
    // The race holds the socket no longer than this frame lives (a runtime stop destroys it).
    struct Release {
        DialRace::Attempt& me;
        ~Release() {
            std::lock_guard lock(me.mutex);
            me.socket.reset();
        }
    } release{*me};
    held(socket);
    const auto failed = [&](std::optional<chan::ChanError> connected_but) {
        held(nullptr);
        if (race->end(std::move(connected_but)) && !state->stopped()) state->drop_discovered(peer_id, to);
    };
    if (race->is_over()) {
        held(nullptr);
        (void)race->end(std::nullopt);
        co_return;
    }
    auto deadline = arm(attempt, race->left(state->timings().connect_each));
    boost::system::error_code ec;
    co_await attempt.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (ec || deadline.fired->load() || race->is_over()) co_return failed(std::nullopt);

    // Anyone on the network may advertise an address for the device: only the handshake tells.
    Nonce nonce{};
    random_fill(nonce);
    auto hello = co_await dial_hello(identity, peer_id, attempt, nonce, race->left(state->timings().hello_wait));
    if (!hello) co_return failed(hello.error());
    if (!co_await race->take_turn(*me, state->timings().handshake_turn)) {
        // Not failed: it never got to show whether the device is there.
        held(nullptr);
        (void)race->end(std::nullopt);
        co_return;
    }
    struct Turn {
        DialRace& race;
        const DialRace::Attempt& me;
        ~Turn() { race.give_turn(me); }
    } turn{*race, *me};
    held(nullptr);  // the handshake takes the socket
    if (race->is_over() || state->stopped()) co_return failed(std::nullopt);
    auto link = co_await dial_handshake(identity, peer, peer_id, std::move(attempt), nonce, *hello,
                                        race->left(noise_tcp::k_handshake_wait));
    if (!link) co_return failed(link.error());
    // The device itself answered here.
    state->proven_discovered(peer_id, to);
    state->vouch(peer_id, to.address());
    if (!race->take_open()) {
        (*link)->shutdown();  // another candidate's session came first
        (void)race->end(std::nullopt);
        co_return;
    }
    noise::PublicKey peer_key{};
    std::copy(peer.key.begin(), peer.key.end(), peer_key.begin());
    const bool opened = state->open_session(
        LanSessionStart{identity, peer_id, peer_key, peer.name, peer.platform, *link, true, lan_session_id(nonce)});
    race->end_reached(opened ? chan::ChanResult<void>{} : chan::ChanResult<void>(chan::chan_fail(chan::ChanError::closed())));
}

}  // namespace

namespace {

// Whether a live session with the device is there, or opens within `first_word_floor`.
asio::awaitable<bool> session_comes(LanDirectState& state, std::int64_t peer_id) {
    const auto until = std::chrono::steady_clock::now() + state.timings().first_word_floor;
    for (;;) {
        auto opened = state.session_opened.wait();  // before the look, so no opening after it goes unseen
        if (state.host().session_live(peer_id)) co_return true;
        if (state.stopped() || std::chrono::steady_clock::now() >= until) co_return false;
        (void)co_await ctx::wait_until(std::move(opened), until);
    }
}

// Where the device may listen, once an advertisement of it is seen within `discovery_wait`.
asio::awaitable<std::optional<LanAddresses>> discovery_comes(LanDirectState& state, std::int64_t peer_id) {
    const auto until = std::chrono::steady_clock::now() + state.timings().discovery_wait;
    for (;;) {
        auto seen = state.discovery_seen.wait();  // before the look, so no advertisement after it goes unseen
        if (auto where = state.discovered(peer_id)) co_return where;
        if (state.stopped() || state.signed_out() || std::chrono::steady_clock::now() >= until) co_return std::nullopt;
        (void)co_await ctx::wait_until(std::move(seen), until);
    }
}

}  // namespace

asio::awaitable<chan::ChanResult<void>> lan_direct_connect(std::shared_ptr<LanDirectState> state, std::int64_t peer_id) {
    auto identity = state->identity();
    if (!identity) co_return chan::chan_fail(chan::ChanError::closed());
    auto peer = state->peers().lookup(peer_id);
    if (!peer) co_return chan::chan_fail(cap("not_allowed"));
    auto where = co_await discovery_comes(*state, peer_id);
    if (!where) co_return chan::chan_fail(cap("peer_offline"));

    // The sockets poll on the links' I/O runtime, where the session's reader will wait on them.
    const auto runtime = ctx::link_runtime_handle();
    const auto& candidates = where->endpoints;
    const auto stagger = state->timings().dial_stagger;
    auto race = std::make_shared<DialRace>(std::chrono::steady_clock::now() + state->timings().dial_total);
    std::size_t started = 0;
    std::size_t ended_at_last_start = 0;
    auto last_start = std::chrono::steady_clock::now();
    for (;;) {
        auto woken = race->wake.wait();  // before the look, so no end after it goes unseen
        std::size_t ended = 0;
        {
            std::lock_guard lock(race->mutex);
            if (race->reached) break;
            ended = race->ended;
        }
        // A stop or the deadline starts nothing more and cancels what waits; a handshake under way
        // is waited for (its own wait ends by the deadline).
        const auto now = std::chrono::steady_clock::now();
        const bool stopping = state->stopped() || now >= race->deadline;
        if (stopping) race->close();
        const bool more = !stopping && started < candidates.size();
        if (!more && ended == started) break;
        if (more && (started == 0 || ended > ended_at_last_start || now - last_start >= stagger)) {
            auto attempt = std::make_shared<DialRace::Attempt>();
            {
                std::lock_guard lock(race->mutex);
                race->attempts.push_back(attempt);
            }
            asio::co_spawn(asio::make_strand(runtime.io()),
                           dial_candidate(state, race, std::move(attempt), *identity, *peer, peer_id, candidates[started++]),
                           asio::detached);
            ended_at_last_start = ended;
            last_start = now;
            continue;
        }
        const auto until = stopping ? now + std::chrono::hours(1)
                                    : std::min(more ? last_start + stagger : race->deadline, race->deadline);
        (void)co_await ctx::wait_until(std::move(woken), until);
    }
    race->close();
    std::optional<chan::ChanResult<void>> outcome;
    {
        std::lock_guard lock(race->mutex);
        outcome = race->reached ? std::move(race->reached)
                                : chan::ChanResult<void>(chan::chan_fail(race->refused.value_or(chan::ChanError::timeout())));
    }
    co_return std::move(*outcome);
}

asio::awaitable<chan::ChanResult<void>> lan_try_accept(std::int64_t peer_id) {
    auto state = lan_direct_state();
    if (!state) co_return chan::chan_fail(chan::ChanError::closed());
    co_return co_await lan_try_accept(std::move(state), peer_id);
}

namespace {

// A claim on a device's dial, released when it goes unless passed on.
class DialClaim {
  public:
    DialClaim(std::shared_ptr<LanDirectState> state, std::int64_t device_id, std::uint64_t token)
        : m_state(std::move(state)), m_id(device_id), m_token(token) {}
    DialClaim(DialClaim&& other) noexcept
        : m_state(std::move(other.m_state)), m_id(other.m_id), m_token(other.m_token) {}
    DialClaim(const DialClaim&) = delete;
    DialClaim& operator=(const DialClaim&) = delete;
    DialClaim& operator=(DialClaim&&) = delete;
    ~DialClaim() {
        if (m_state) m_state->release_dial(m_id, m_token);
    }
    std::uint64_t token() const { return m_token; }

  private:
    std::shared_ptr<LanDirectState> m_state;
    std::int64_t m_id;
    std::uint64_t m_token;
};

// After a failed dial under `claim`: the claim outlasts it by the gap, so what advertisements ask
// meanwhile, however many, is one more dial after it, and a flood of them cannot make one dial follow
// another at once. An explicit connect may take the paused claim over; this then ends.
asio::awaitable<void> redial_after_failure(std::shared_ptr<LanDirectState> state, std::int64_t peer_id, DialClaim claim) {
    for (;;) {
        state->pause_dial(peer_id, claim.token());
        {
            auto woken = state->service_wake.wait();  // a stop ends the gap
            if (!state->stopped())
                (void)co_await ctx::wait_until(std::move(woken),
                                               std::chrono::steady_clock::now() + state->timings().redial_gap);
        }
        if (!state->dial_again(peer_id, claim.token()) || state->stopped() || state->host().session_live(peer_id)) co_return;
        auto result = co_await lan_direct_connect(state, peer_id);
        if (result) co_return;
        k_log.info("link lan {}: {}", peer_id, result.error().to_text());
    }
}

// The explicit connect's turn at the device's dial: its claim (none runs now, or the one that ran
// failed), else the answer it shares with the dial it waited for: success once a live session with the
// device is there, "timeout" when that dial outlasts what one may take, "closed" at a stop or sign-out.
struct ConnectTurn {
    std::optional<std::uint64_t> claim;
    chan::ChanResult<void> answer;
};

asio::awaitable<ConnectTurn> connect_turn(LanDirectState& state, std::int64_t peer_id) {
    const auto& t = state.timings();
    const auto until = std::chrono::steady_clock::now() + t.discovery_wait + t.dial_total + t.first_word_floor;
    bool waited = false;
    for (;;) {
        auto ended = state.dial_ended.wait();  // before the look, so no end after it goes unseen
        if (waited && state.host().session_live(peer_id)) co_return ConnectTurn{std::nullopt, {}};
        if (auto claim = state.claim_connect(peer_id)) co_return ConnectTurn{claim, {}};
        if (state.stopped() || state.signed_out())
            co_return ConnectTurn{std::nullopt, chan::chan_fail(chan::ChanError::closed())};
        if (std::chrono::steady_clock::now() >= until)
            co_return ConnectTurn{std::nullopt, chan::chan_fail(chan::ChanError::timeout())};
        if (!waited) k_log.info("link lan {}: bir arama sürüyor, sonucu bekleniyor", peer_id);
        waited = true;
        (void)co_await ctx::wait_until(std::move(ended), until);
    }
}

}  // namespace

asio::awaitable<chan::ChanResult<void>> lan_try_accept(std::shared_ptr<LanDirectState> state, std::int64_t peer_id) {
    auto turn = co_await connect_turn(*state, peer_id);
    if (!turn.claim) co_return std::move(turn.answer);
    DialClaim claim{state, peer_id, *turn.claim};
    auto connected = co_await lan_direct_connect(state, peer_id);
    // A hello closed unanswered: the device may have refused for a session of its own dial, which may
    // be a moment from opening on this side.
    if (!connected && connected.error() == chan::ChanError::closed() && state->identity()) {
        const bool came = co_await session_comes(*state, peer_id);
        if (came) connected = chan::ChanResult<void>{};
    }
    // Discovery's dials asked for meanwhile make one more after the gap, should this one have failed.
    if (!connected && !state->stopped()) ctx::core_spawn(redial_after_failure(state, peer_id, std::move(claim)));
    co_return connected;
}

asio::awaitable<void> lan_connect_task(std::shared_ptr<LanDirectState> state, std::int64_t peer_id) {
    // One dial per device at a time: however many advertisements name it meanwhile, a failed dial is
    // followed by one more at most (to where the latest of them points).
    auto token = state->claim_dial(peer_id);
    if (!token) co_return;
    DialClaim claim{state, peer_id, *token};
    auto result = co_await lan_direct_connect(state, peer_id);
    if (result) co_return;
    k_log.info("link lan {}: {}", peer_id, result.error().to_text());
    co_await redial_after_failure(std::move(state), peer_id, std::move(claim));
}

namespace {

asio::awaitable<chan::ChanResult<void>> accept_steps(std::shared_ptr<LanDirectState> state, tcp::socket& socket,
                                                     const tcp::endpoint& from, HandshakePlaces::Ticket place,
                                                     std::shared_ptr<std::atomic<bool>> expired,
                                                     std::chrono::steady_clock::time_point until) {
    auto identity = state->identity();
    if (!identity) co_return chan::chan_fail(chan::ChanError::closed());
    auto hello = co_await lan_hello_read(socket, state->timings().hello_wait);
    if (!hello) co_return chan::chan_fail(hello.error());
    const auto [peer_id, peer_nonce] = *hello;
    auto peer = state->peers().lookup(peer_id);
    if (!peer) co_return chan::chan_fail(cap("not_allowed"));
    if (state->host().session_live(peer_id)) co_return chan::chan_fail(chan::ChanError::rejected(5));
    Nonce nonce{};
    random_fill(nonce);
    if (auto sent = co_await lan_hello_write(socket, identity->device_id, nonce); !sent) co_return chan::chan_fail(sent.error());
    if (expired->load()) co_return chan::chan_fail(chan::ChanError::timeout());

    const auto session_id = lan_session_id(peer_nonce);
    auto prologue = lan_binding(session_id, identity->device_id, peer_id, peer_nonce, nonce);
    noise::PublicKey peer_key{};
    std::copy(peer->key.begin(), peer->key.end(), peer_key.begin());
    noise::SecretKey secret = identity->secret;
    auto opened = co_await noise_tcp::noise_tcp_handshake(std::move(socket), std::move(secret), peer_key, std::move(prologue),
                                                          {}, false, noise_tcp::PathCode::LanDirect);
    if (!opened) co_return chan::chan_fail(opened.error());
    state->incoming.settle(place);  // the peer proved its key: its socket is the session's now
    state->vouch(peer_id, from.address());
    if (expired->load()) co_return chan::chan_fail(chan::ChanError::timeout());
    // The dialler may finish handshakes with this device over several of its candidates at once; it
    // keeps the first where the key was proven and speaks there first, and shuts the others unheard.
    // The session is taken up only where it spoke, so both sides settle on the same one.
    // A handshake that ended late still leaves the dialler its floor to speak in.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (auto spoke = co_await opened->link->peer_spoke(std::max(left, state->timings().first_word_floor)); !spoke)
        co_return chan::chan_fail(spoke.error());
    if (!state->open_session(LanSessionStart{std::move(*identity), peer_id, peer_key, peer->name, peer->platform, opened->link, false, session_id}))
        co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

std::string address_text(const tcp::endpoint& e) {
    return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                               : fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

asio::awaitable<chan::ChanResult<void>> lan_incoming_handshake(std::shared_ptr<LanDirectState> state, tcp::socket socket,
                                                               tcp::endpoint from, HandshakePlaces::Ticket place) {
    // The whole exchange within its limit: until the link is handed to the handshake the socket is
    // cancelled when time is up; the handshake's own wait bounds the handshake, and what is left of the
    // limit (at least `first_word_floor`) the wait for the dialler's first message.
    const auto until = std::chrono::steady_clock::now() + state->timings().incoming_total;
    auto deadline = arm(socket, state->timings().incoming_total);
    auto result = co_await accept_steps(state, socket, from, place, deadline.fired, until);
    deadline.disarm();
    state->incoming.give_back(place);
    if (!result) {
        const bool late = result.error() == chan::ChanError::timeout() && std::chrono::steady_clock::now() >= until;
        if (deadline.fired->load() || late)
            k_log.info("link lan gelen {}: el sıkışma zaman aşımı", address_text(from));
        else
            k_log.info("link lan gelen {}: {}", address_text(from), result.error().to_text());
    }
    co_return result;
}

}  // namespace velorn::core::link::lan
