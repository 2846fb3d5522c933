// The wire session's tasks: the writer (outbox to link), the reader (link to frame handler) and the
// keep-alive (pings every interval, closes a session silent for longer than the idle limit).

#include "core/src/link/wire/session.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/base/log.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::wire {
namespace {
constexpr log::Target k_log{"velorn_core::link::wire_session"};
}  // namespace

boost::asio::awaitable<void> wire_writer_task(std::shared_ptr<noise_tcp::FramePipe> link, std::weak_ptr<WireSession> weak) {
    std::shared_ptr<WireOutbox> outbox;
    {
        auto s = weak.lock();
        if (!s) co_return;
        outbox = s->outbox;
    }
    for (;;) {
        auto message = co_await outbox->pop();
        if (!message) break;
        if (auto s = weak.lock()) s->set_sending(true);
        auto sending = link->send(std::move(*message));
        auto sent = co_await std::move(sending);
        if (auto s = weak.lock()) s->set_sending(false);
        if (!sent) {
            k_log.info("link wire: yazılamadı ({})", sent.error().to_text());
            break;
        }
    }
    if (auto s = weak.lock()) wire_session_close(*s, session::CloseCause::transport());
}

boost::asio::awaitable<void> wire_reader_task(std::shared_ptr<noise_tcp::FramePipe> link, std::weak_ptr<WireSession> weak) {
    for (;;) {
        auto got = co_await link->recv();
        auto s = weak.lock();
        if (!s || s->closed.load()) co_return;
        if (!got) {
            k_log.info("link wire: hat kapandı ({})", got.error().to_text());
            wire_session_close(*s, session::CloseCause::transport());
            co_return;
        }
        s->touch();
        if (auto handled = wire_frame_handler(s, *got); !handled) {
            k_log.warn("link wire: {}", handled.error().to_text());
            if (handled.error().kind == chan::ChanError::Kind::Proto) {
                wire_session_close(*s, session::CloseCause::transport());
                co_return;
            }
        }
    }
}

boost::asio::awaitable<void> wire_keepalive_task(std::weak_ptr<WireSession> weak) {
    std::uint32_t sequence = 0;
    for (;;) {
        std::chrono::milliseconds interval{};
        {
            auto s = weak.lock();
            if (!s) co_return;
            interval = s->timings.keepalive;
        }
        co_await session::pause_for(interval);
        auto s = weak.lock();
        if (!s || s->closed.load()) co_return;
        const auto now = std::chrono::steady_clock::now();
        const auto last = s->last_frame();
        const auto silent = last > now ? std::chrono::steady_clock::duration::zero() : now - last;
        if (silent > s->timings.idle_limit) {
            k_log.info("link wire: {} sn çerçeve yok; hat kapandı",
                       std::chrono::duration_cast<std::chrono::seconds>(s->timings.idle_limit).count());
            wire_session_close(*s, session::CloseCause::transport());
            co_return;
        }
        // A peer that reads nothing keeps the writer in one message: as gone as a silent one.
        if (const auto since = s->sending_since(); since && now > *since && now - *since > s->timings.write_stall) {
            k_log.info("link wire: {} ms'dir yazılamıyor; hat kapandı",
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count());
            wire_session_close(*s, session::CloseCause::transport());
            co_return;
        }
        ++sequence;
        Bytes ping;
        frame::put_u32le(ping, sequence);
        frame::put_u32le(ping, 0);
        (void)wire_send_records(*s, {session::LinkRecord{k_record_ping, std::move(ping)}});
    }
}

}  // namespace velorn::core::link::wire
