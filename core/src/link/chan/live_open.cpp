#include "core/src/link/chan/live_open.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/client.hpp"

namespace velorn::core::link::chan {
namespace {

// The handler the link keeps: the channel's own object stays shared with its module's state.
class LiveOpenForward final : public session::ChanHandler {
public:
    explicit LiveOpenForward(std::shared_ptr<session::ChanHandler> inner) : m_inner(std::move(inner)) {}
    std::uint8_t kind() const override { return m_inner->kind(); }
    void on_open(const session::ChanContext& context) override { m_inner->on_open(context); }
    ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        return m_inner->on_message(body, codec);
    }
    ChanResult<void> on_frame(std::vector<std::uint8_t> framed) override { return m_inner->on_frame(std::move(framed)); }
    void on_close(const session::CloseCause& cause) override { m_inner->on_close(cause); }
    void on_closing(const session::CloseCause& cause) override { m_inner->on_closing(cause); }

private:
    std::shared_ptr<session::ChanHandler> m_inner;
};

boost::asio::awaitable<ChanResult<session::OpenedChannel>> live_open_task(std::shared_ptr<session::LinkHandle> link,
                                                                          std::uint8_t kind,
                                                                          std::unique_ptr<session::ChanHandler> handler) {
    auto opening = link->open_channel(kind, std::string(), std::move(handler));
    co_return co_await std::move(opening);
}

}  // namespace

ChanResult<fs::OpenedChannel> live_open_channel(const session::LinkState& state, std::int64_t device_id,
                                                std::uint8_t kind, std::shared_ptr<session::ChanHandler> handler) {
    auto link = session::live_session_for_device(state, device_id);
    if (!link || !session::session_usable(link->state())) return chan_fail(ChanError::text("peer_offline"));
    std::weak_ptr<session::LinkHandle> on = link;
    auto joined =
        ctx::core_spawn(live_open_task(std::move(link), kind, std::make_unique<LiveOpenForward>(std::move(handler))))
            .join();
    if (!joined) return chan_fail(ChanError::closed());
    if (!*joined) return std::unexpected(joined->error());
    return fs::OpenedChannel{(*joined)->sink, (*joined)->channel, std::move(on)};
}

void live_close_channel(const fs::OpenedChannel& opened) {
    if (auto link = opened.link.lock()) link->close_channel(opened.channel, 0);
}

void live_open_install(std::shared_ptr<session::LinkState> state) {
    if (!state) state = session::session_registry();
    auto files_hooks = files::files_hooks();
    files_hooks.open = [state](std::int64_t device_id,
                               std::shared_ptr<session::ChanHandler> handler) -> ChanResult<fs::OpenedChannel> {
        return live_open_channel(*state, device_id, static_cast<std::uint8_t>(session::ChanKind::Files),
                                 std::move(handler));
    };
    files::files_set_hooks(std::move(files_hooks));

    auto fs_hooks = fs::fs_link_hooks();
    fs_hooks.open = [state](std::int64_t device_id,
                            std::shared_ptr<session::ChanHandler> handler) -> ChanResult<fs::OpenedChannel> {
        return live_open_channel(*state, device_id, static_cast<std::uint8_t>(session::ChanKind::Fs),
                                 std::move(handler));
    };
    fs_hooks.close = [](std::int64_t, const fs::OpenedChannel& opened) { live_close_channel(opened); };
    fs::fs_set_link_hooks(std::move(fs_hooks));
}

}  // namespace velorn::core::link::chan
