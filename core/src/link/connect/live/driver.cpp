// The session's driver: one task per session. It brings the session up, then ticks (5 s): a
// keep-alive to the peer, the close of a session silent for more than 20 s, the path of the selected
// candidate pair (every 10 s), the status record (every 30 s), the usage report (every 300 s) and the
// renewal at the service while a channel is open, once each time the expiry comes within its
// threshold (renew_plan.hpp).
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <boost/asio/steady_timer.hpp>

#include <ctime>

#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/connect/live/renew_plan.hpp"
#include "core/src/link/connect/live/rtc_setup.hpp"
#include "core/src/link/rtc/dc_transport.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};
inline constexpr std::uint8_t k_record_status = 0x88;
using session::k_record_keepalive;
inline constexpr std::size_t k_keepalive_history = 8;

void put_u16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string path_report_name(std::uint8_t path) {
    switch (path) {
        case 1: return "srflx";
        case 2: return "relay";
        case 3: return "ws";
        default: return "host";
    }
}

boost::asio::awaitable<void> report_usage(std::shared_ptr<session::SessionApi> api, std::string id,
                                          api::UsageReport report) {
    auto sent = co_await api->report_usage(std::move(id), std::move(report));
    if (!sent) k_log.emit(log::Level::info, "link stats: {}", sent.error().code);
}

struct Marks {
    std::chrono::steady_clock::time_point pair;
    std::chrono::steady_clock::time_point status;
    std::chrono::steady_clock::time_point usage;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    RenewPlan renew;
};

// One tick; false when the session is over.
boost::asio::awaitable<bool> tick(const std::shared_ptr<RtcSession>& s, Marks& marks) {
    const auto& link = s->link;
    if (link->closing.load()) co_return false;
    const auto now = std::chrono::steady_clock::now();

    std::uint32_t seq = link->keepalive_seq.fetch_add(1) + 1;
    if (seq == 0) seq = 1;
    link->keepalive_history.with([&](auto& h) {
        h.push_back({seq, now});
        while (h.size() > k_keepalive_history) h.pop_front();
    });
    std::vector<std::uint8_t> ka;
    frame::put_u32le(ka, seq);
    frame::put_u32le(ka, 0);
    (void)link->send_records({frame::LinkRecord{k_record_keepalive, ka}});

    const auto last = link->last_received.get();
    if (now > last && now - last > s->timings.silence) {
        co_await s->close(CloseCause::transport());
        co_return false;
    }

    if (now - marks.pair >= std::chrono::seconds(10)) {
        marks.pair = now;
        auto pc = s->pc.get();
        if (pc && !link->lan_direct && !link->bulk_line.get()) {
            auto pair = co_await rtc::rtc_selected_pair(*pc);
            if (pair && static_cast<std::uint8_t>(pair->path_class) != link->path_code()) {
                link->set_path(static_cast<std::uint8_t>(pair->path_class));
                link->announce();
            }
        }
    }

    if (now - marks.status >= std::chrono::seconds(30)) {
        marks.status = now;
        std::vector<std::uint8_t> st;
        put_u16le(st, static_cast<std::uint16_t>(std::min<std::uint32_t>(link->rtt->load(), 65'535)));
        st.push_back(link->path_known.load() ? link->path_code() : 0);
        frame::put_u32le(st, 0);
        frame::put_u32le(st, 0);
        (void)link->send_records({frame::LinkRecord{k_record_status, st}});
        link->announce();
    }

    if (!link->api) co_return true;
    if (now - marks.usage >= std::chrono::seconds(300)) {
        marks.usage = now;
        const auto sent = link->bytes_sent.load(), received = link->bytes_received.load();
        if (sent != marks.sent || received != marks.received) {
            api::UsageReport report{path_report_name(link->path_code()), sent - marks.sent, received - marks.received,
                                    300, std::nullopt};
            marks.sent = sent;
            marks.received = received;
            ctx::core_spawn(report_usage(link->api, link->session_id, std::move(report)));
        }
    }

    const auto wall = static_cast<std::int64_t>(std::time(nullptr));
    auto expiry = link->expires_at.get();
    const bool has_channel = link->channels.with([](const auto& t) { return !t.empty(); });
    if (has_channel && marks.renew.due(expiry, wall)) {
        auto renewed = co_await link->api->renew(link->session_id);
        if (!renewed) k_log.emit(log::Level::info, "link yenileme: {}", renewed.error().code);
        link->expires_at.set(marks.renew.settle(renewed, wall));
    }
    co_return true;
}

}  // namespace

boost::asio::awaitable<void> link_session_drive(std::shared_ptr<RtcSession> s) {
    auto outcome = co_await link_rtc_setup(s);
    if (outcome) {
        co_await s->close(std::move(*outcome));
        co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    Marks marks{start, start, start, s->link->bytes_sent.load(), s->link->bytes_received.load(), {}};
    s->link->last_received.set(start);
    for (;;) {
        if (!co_await tick(s, marks)) co_return;
        if (s->link->stopped.load()) co_return;
        auto stop = s->link->stop.wait();
        if (s->link->stopped.load()) co_return;
        co_await ctx::wait_until(stop, std::chrono::steady_clock::now() + s->timings.tick);
        if (s->link->stopped.load()) co_return;
    }
}

}  // namespace velorn::core::link::connect
