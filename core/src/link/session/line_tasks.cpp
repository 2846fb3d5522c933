#include "core/src/link/session/line_tasks.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::session {
namespace {

constexpr log::Target k_log{"velorn_core::link::session"};

}  // namespace

caps_registry::Cap protocol_failure_cap(const std::string& detail) {
    return caps_registry::CapUnsupported{caps_registry::Reason{"protocol_error", {{"detail", detail}}}, std::nullopt};
}

caps_registry::Cap key_mismatch_cap(const std::string& detail) {
    return caps_registry::CapUnsupported{caps_registry::Reason{"key_mismatch", {{"detail", detail}}}, std::nullopt};
}

namespace {

// One buffer onto the line's transport, sealed on a sealed line (which always has its sealer:
// link_chan_new refuses to run one without). The line's bytes are given back however it ends.
boost::asio::awaitable<chan::ChanResult<void>> write_one(const std::shared_ptr<FrameLine>& line, Bytes buffer) {
    const std::uint64_t size = buffer.size();
    chan::ChanResult<void> result;
    if (line->sealed()) {
        auto sealed = line->sealer()->seal(line->nonce_channel(), buffer);
        if (sealed) {
            result = co_await line->transport()->write(std::move(*sealed));
        } else {
            result = std::unexpected(sealed.error());
        }
    } else {
        result = co_await line->transport()->write(std::move(buffer));
    }
    line->written(size);
    co_return result;
}

// The session without the bytes the transport refused; none when it is gone.
std::shared_ptr<LinkSession> refused(const std::weak_ptr<LinkSession>& weak, std::uint64_t size) {
    auto session = weak.lock();
    if (session) session->bytes_sent.fetch_sub(size);  // counted when queued
    return session;
}

}  // namespace

boost::asio::awaitable<void> link_line_writer(std::weak_ptr<LinkSession> weak, std::shared_ptr<FrameLine> line) {
    for (;;) {
        auto next = co_await line->pop();
        if (!next) co_return;
        const std::uint64_t size = next->size();
        auto writing = write_one(line, std::move(*next));
        auto result = co_await std::move(writing);
        if (result) continue;
        auto session = refused(weak, size);
        if (!session) co_return;
        co_await link_line_failed(session, result.error(), line->kind(), line->channel());
        co_return;
    }
}

boost::asio::awaitable<chan::ChanResult<void>> link_line_write_claimed(std::weak_ptr<LinkSession> weak,
                                                                       std::shared_ptr<FrameLine> line, Bytes framed) {
    const std::uint64_t size = framed.size();
    auto writing = write_one(line, std::move(framed));
    auto result = co_await std::move(writing);
    if (result) co_return result;
    // The line failed as under its writer; the session's part runs on its own, the caller goes on.
    if (auto session = refused(weak, size))
        ctx::core_spawn(link_line_failed(session, result.error(), line->kind(), line->channel()));
    co_return result;
}

namespace {

// A received frame opened (on a sealed line) and dispatched; the error that fails the line when it
// does not open.
std::optional<chan::ChanError> frame_in(const std::shared_ptr<LinkSession>& session, const FrameLine& line, Bytes got) {
    Bytes framed;
    if (line.sealed()) {
        auto opened = line.sealer()->open(line.nonce_channel(), got);
        if (!opened) return opened.error();
        framed = std::move(*opened);
    } else {
        framed = std::move(got);
    }
    if (auto r = link_frame_dispatch(session, std::move(framed), line.kind(), line.channel()); !r) {
        k_log.warn("link {}: çerçeve: {}", session->peer_id, r.error().to_text());
    }
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> link_line_reader(std::weak_ptr<LinkSession> weak, std::shared_ptr<FrameLine> line) {
    for (;;) {
        auto got = co_await line->transport()->read();
        auto session = weak.lock();
        if (!session || session->closing.load() || line->is_shut()) co_return;
        if (!got) {
            co_await link_line_failed(session, got.error(), line->kind(), line->channel());
            co_return;
        }
        if (auto failed = frame_in(session, *line, std::move(*got))) {
            co_await link_line_failed(session, *failed, line->kind(), line->channel());
            co_return;
        }
    }
}

bool link_line_deliver(const std::weak_ptr<LinkSession>& weak, const std::shared_ptr<FrameLine>& line, Bytes got) {
    auto session = weak.lock();
    if (!session || session->closing.load() || line->is_shut()) return false;
    if (auto failed = frame_in(session, *line, std::move(got))) {
        ctx::core_spawn(link_line_failed(session, *failed, line->kind(), line->channel()));
        return false;
    }
    return true;
}

boost::asio::awaitable<void> link_line_failed(std::shared_ptr<LinkSession> session, chan::ChanError error,
                                              LineKind kind, std::uint8_t channel) {
    if (session->closing.load()) co_return;
    if (kind == LineKind::Bulk) {
        link_bulk_detach(*session);
        co_return;
    }
    if (kind == LineKind::DataChannel && channel != 0) {
        const bool open_entry = channel >= 3 && session->channels.with([&](const auto& t) { return t.contains(channel); });
        if (open_entry) link_chan_close(*session, channel, 9, CloseCause::transport());
        auto line = link_line_take(*session, channel);
        if (line) line->shut();
        co_return;
    }
    const auto text = error.to_text();
    k_log.info("link {}: hat koptu ({})", session->peer_id, text);
    // A frame that does not open here fails as a key mismatch (with what failed as its detail), so
    // the service hears "key_mismatch" before the transports close.
    CloseCause cause = error.kind == chan::ChanError::Kind::Proto
                           ? CloseCause::failed(key_mismatch_cap(error.detail))
                           : CloseCause::transport();
    co_await link_session_close(session, std::move(cause));
}

boost::asio::awaitable<bool> link_await_control_frame(std::weak_ptr<LinkSession> weak) {
    for (;;) {
        ctx::Pending<void> next;
        {
            auto s = weak.lock();
            if (!s) co_return false;
            next = s->control_frame.wait();  // before the checks: a wake after them is not lost
            if (s->control_seen.load()) co_return true;
            if (s->stopped.load()) co_return false;
        }
        co_await ctx::async_join(next);
    }
}

boost::asio::awaitable<void> link_peer_closed(std::shared_ptr<LinkSession> session, std::uint8_t code) {
    CloseCause cause = CloseCause::peer(code);
    co_await link_session_close(session, std::move(cause));
}

}  // namespace velorn::core::link::session
