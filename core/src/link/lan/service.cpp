#include "core/src/link/lan/service.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr log::Target k_log{"velorn_core::link::lan_direct"};

std::optional<std::int64_t> device_of(const platform::MdnsResolved& found) {
    auto it = found.txt.find("d");
    if (it == found.txt.end() || !it->second || it->second->empty()) return std::nullopt;
    std::string_view text = *it->second;
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The device an instance name ("vlink-42", or a renamed "vlink-42 #2") says it is; the TXT record
// decides once resolved.
std::optional<std::int64_t> device_of_instance(std::string_view name) {
    constexpr std::string_view prefix = "vlink-";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec != std::errc{} || end == name.data() || (end != name.data() + name.size() && *end != ' '))
        return std::nullopt;
    return id;
}

caps_registry::Cap unavailable(const std::string& error) {
    return caps_registry::CapUnsupported{{"mdns_unavailable", {{"error", error}}}, std::nullopt};
}

// Keeps the advertisement up until the service stops: on a failure (at start or later) the status
// says so and the next attempt waits twice as long as the last, up to the maximum.
// Signed out, nothing is advertised; after the next sign-in the advertisement names the identity
// adopted then.
asio::awaitable<void> advertise(std::shared_ptr<LanDirectState> state, platform::MdnsStart mdns, DialAllowed dial_allowed,
                                LanServiceTimings timings, std::uint16_t port) {
    auto wait = timings.mdns_retry_first;
    while (!state->stopped()) {
        std::int64_t own_id = 0;
        {
            auto woken = state->service_wake.wait();  // taken before the checks: no wake is missed
            auto me = state->identity();
            if (state->signed_out() || !me) {
                if (state->stopped()) co_return;
                co_await ctx::async_join(woken);
                continue;
            }
            own_id = me->device_id;
        }
        struct Lost {
            std::mutex mutex;
            std::optional<std::string> error;
        };
        auto lost = std::make_shared<Lost>();
        platform::MdnsHandlers handlers;
        std::weak_ptr<LanDirectState> weak = state;
        handlers.resolved = [weak, own_id, dial_allowed](platform::MdnsResolved found) {
            auto s = weak.lock();
            if (s && !s->stopped() && lan_on_resolved(*s, own_id, found, dial_allowed)) {
                auto id = device_of(found);
                ctx::core_spawn(lan_connect_task(s, *id));
            }
        };
        // Devices in the allow list are resolved before a flood of others.
        handlers.wanted = [weak](const std::string& instance) {
            auto s = weak.lock();
            auto id = device_of_instance(instance);
            return s && id && s->peers().lookup(*id).has_value();
        };
        handlers.failed = [lost, weak](std::string error) {
            {
                std::lock_guard lock(lost->mutex);
                if (!lost->error) lost->error = std::move(error);
            }
            if (auto s = weak.lock()) s->service_wake.wake_all();
        };
        platform::MdnsAdvert advert{k_service_type, "vlink-" + std::to_string(own_id), port,
                                    {{"d", std::to_string(own_id)}, {"v", "1"}}};
        auto responder = mdns(advert, handlers);
        std::string error;
        bool withdrawn = false;
        if (responder) {
            state->set_status(caps_registry::CapSupported{{{"discovery", "mdns"}, {"service", k_service_type}}});
            k_log.info("link lan: {} yayında, kapı {}", k_service_type, port);
            wait = timings.mdns_retry_first;
            for (;;) {
                auto woken = state->service_wake.wait();  // taken before the checks: no wake is missed
                if (state->stopped()) break;
                if (auto me = state->identity(); state->signed_out() || !me || me->device_id != own_id) {
                    withdrawn = true;
                    break;
                }
                {
                    std::lock_guard lock(lost->mutex);
                    if (lost->error) {
                        error = *lost->error;
                        break;
                    }
                }
                co_await ctx::async_join(woken);
            }
            responder->reset();
            if (state->stopped()) co_return;
            if (withdrawn) {
                state->set_status(caps_registry::CapUnsupported{{"lan_direct_waiting", {}}, std::nullopt});
                continue;
            }
        } else {
            error = responder.error();
        }
        state->set_status(unavailable(error));
        k_log.info("link lan: mdns yok ({}); {} sn sonra yeniden", error,
                   std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        auto woken = state->service_wake.wait();
        if (state->stopped()) co_return;
        co_await ctx::wait_until(woken, std::chrono::steady_clock::now() + wait);
        wait = std::min(wait * 2, timings.mdns_retry_max);
    }
}

}  // namespace

bool lan_private_address(const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto v = a.to_v4().to_uint();
        const auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16);
    }
    const auto b = a.to_v6().to_bytes();
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::optional<HandshakePlaces::Ticket> lan_admit(const asio::ip::address& caller, bool known, int socket_fd,
                                                 HandshakePlaces& incoming, HandshakePlaces::Clock::time_point now) {
    if (!lan_private_address(caller)) return std::nullopt;
    return incoming.take(caller, known, socket_fd, now);
}

bool lan_on_resolved(LanDirectState& state, std::int64_t own_id, const platform::MdnsResolved& found,
                     const DialAllowed& dial_allowed) {
    auto id = device_of(found);
    if (!id || *id == own_id) return false;
    if (state.signed_out()) return false;  // nothing is recorded or dialled
    std::string text = found.address;
    if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec || !lan_private_address(address)) return false;
    if (address.is_v6()) {
        // A link-local address means something only on the interface it was seen on.
        asio::ip::address_v6 v6(address.to_v6().to_bytes());
        if (v6.is_link_local()) {
            if (found.interface == 0) return false;
            v6.scope_id(found.interface);
        }
        address = v6;
    }
    // Avahi resolves one address per event; every one is a candidate, none replaces another.
    state.add_discovered(*id, asio::ip::tcp::endpoint(address, found.port));
    const bool listed = state.peers().lookup(*id).has_value();
    if (own_id >= *id) return false;
    if (dial_allowed && !dial_allowed()) return false;
    if (!listed) return false;
    return !state.host().session_live(*id);
}

namespace {

asio::awaitable<void> redial_lost(std::shared_ptr<LanDirectState> state, std::int64_t device_id, DialAllowed dial_allowed) {
    const auto until = std::chrono::steady_clock::now() + state->timings().redial_gap;
    while (!state->stopped() && std::chrono::steady_clock::now() < until) {
        auto woken = state->service_wake.wait();  // a stop ends the gap
        if (state->stopped()) break;
        (void)co_await ctx::wait_until(std::move(woken), until);
    }
    const auto me = state->identity();
    if (state->stopped() || state->signed_out() || !me || me->device_id >= device_id) co_return;
    if (dial_allowed && !dial_allowed()) co_return;
    if (!state->peers().lookup(device_id) || !state->discovered(device_id)) co_return;
    if (state->host().session_live(device_id)) co_return;
    co_await lan_connect_task(std::move(state), device_id);
}

}  // namespace

void lan_redial_when_lost(const std::shared_ptr<LanDirectState>& state, DialAllowed dial_allowed) {
    state->host().set_lost_hook([weak = std::weak_ptr<LanDirectState>(state), dial_allowed](std::int64_t device_id) {
        if (auto s = weak.lock(); s && !s->stopped()) ctx::core_spawn(redial_lost(std::move(s), device_id, dial_allowed));
    });
}

asio::awaitable<void> lan_service_task(std::shared_ptr<LanDirectState> state, platform::MdnsStart mdns,
                                       DialAllowed dial_allowed, LanServiceTimings timings) {
    auto identity = state->identity();
    if (!identity) co_return;
    lan_redial_when_lost(state, dial_allowed);
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    const tcp::endpoint any(asio::ip::address_v4::any(), 0);
    listener.open(any.protocol(), ec);
    if (!ec) listener.bind(any, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        state->set_status(caps_registry::CapUnsupported{{"tcp_listen_failed", {{"error", ec.message()}}}, std::nullopt});
        co_return;
    }
    const auto local = listener.local_endpoint(ec);
    if (ec) {
        state->set_status(caps_registry::CapUnsupported{{"tcp_listen_failed", {}}, std::nullopt});
        co_return;
    }
    state->set_listener_fd(listener.native_handle());
    ctx::Completer<void> advertised;
    auto advertising = advertised.pending();
    asio::co_spawn(ex, advertise(state, std::move(mdns), std::move(dial_allowed), timings, local.port()),
                   [done = std::move(advertised)](std::exception_ptr) mutable { done.set(); });
    for (;;) {
        tcp::socket caller(ex);
        co_await listener.async_accept(caller, asio::redirect_error(asio::use_awaitable, ec));
        if (state->stopped()) break;
        if (ec) {
            co_await session::pause_for(std::chrono::milliseconds(100));  // e.g. out of descriptors: no busy loop
            continue;
        }
        if (state->signed_out()) continue;  // closed unheard
        const auto from = caller.remote_endpoint(ec);
        if (ec) continue;  // closed as it leaves scope
        const auto place = lan_admit(from.address(), state->known_caller(from.address()), caller.native_handle(),
                                     state->incoming);
        if (!place) continue;
        ctx::core_spawn(lan_incoming_handshake(state, std::move(caller), from, *place));
    }
    state->set_listener_fd(-1);  // before the socket closes: stop() never touches a reused number
    listener.close(ec);
    // Ended only once the advertisement is withdrawn (the stop wakes its wait).
    co_await ctx::async_join(std::move(advertising));
    k_log.info("link lan: hizmet durdu");
}

}  // namespace velorn::core::link::lan
