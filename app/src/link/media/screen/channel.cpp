#include "app/src/link/media/screen/channel.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "app/src/link/media/screen/cursor_state.hpp"
#include "app/src/link/media/screen/actor.hpp"
#include "app/src/link/media/screen/probes.hpp"
#include "core/src/base/log.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link::media::screen {
namespace {

inline constexpr log::Target k_log{"app::link::media::screen"};
namespace ls = core::link::session;
namespace mt = core::link::media_tx;
using core::link::frame::LinkRecord;

// The open screen channels this side serves, by the viewer's device id.
struct ServedScreens {
    std::mutex mutex;
    std::map<std::int64_t, unsigned> open;
};

ServedScreens& served_screens() {
    static ServedScreens served;
    return served;
}

void served_note(std::int64_t device_id, bool opened) {
    auto& s = served_screens();
    std::lock_guard lock(s.mutex);
    if (opened) {
        ++s.open[device_id];
    } else if (auto it = s.open.find(device_id); it != s.open.end() && --it->second == 0) {
        s.open.erase(it);
    }
}

class ScreenChannelHandler final : public ls::ChanHandler {
  public:
    ScreenChannelHandler(std::shared_ptr<const platform::screen::ScreenSystem> system,
                         std::shared_ptr<mt::MediaSender> media, std::uint8_t path)
        : m_system(std::move(system)), m_media(std::move(media)), m_path(path) {}
    ~ScreenChannelHandler() override {
        if (m_actor) m_actor->close();
        if (m_served) served_note(*m_served, false);
    }

    std::uint8_t kind() const override { return static_cast<std::uint8_t>(ls::ChanKind::Screen); }

    void on_open(const ls::ChanContext& context) override {
        if (!m_served) {
            m_served = context.peer.device_id;
            served_note(*m_served, true);
        }
        ScreenActorDeps deps;
        deps.system = m_system;
        deps.media = m_media;
        deps.path = m_path;
        deps.cursor = cursor_state_for(context.peer.device_id);
        deps.label = fmt::format("{} ({})", context.peer.name, context.peer.device_id);
        deps.peer_device_id = context.peer.device_id;
        deps.send = [sink = context.sink, channel = context.channel](std::vector<LinkRecord> records) {
            const auto bytes = core::link::frame::link_records_write(records);
            if (auto sent = sink->send(channel, 1, bytes); !sent) {
                k_log.debug("link screen: gönderilemedi: {}", sent.error().to_text());
            }
        };
        m_actor = ScreenActor::start(std::move(deps));
    }

    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (codec != 1) return {};
        auto records = core::link::frame::link_record_read(body);
        if (!records) return core::link::chan::chan_fail(records.error());
        for (const LinkRecord& r : *records) {
            if (r.kind != k_screen_open || !m_actor) continue;
            auto open = screen_open_read(r.payload);
            if (!open) return core::link::chan::chan_fail(core::link::chan::ChanError::proto("screen_open:" + open.error().code));
            m_actor->open(std::move(*open));
        }
        return {};
    }

    void on_close(const ls::CloseCause&) override {
        k_log.info("link screen: kanal kapandı");
        if (m_served) served_note(*std::exchange(m_served, std::nullopt), false);
        if (m_actor) m_actor->close();
        // The actor's thread ends on its own once its captures stopped; it is not waited for here.
        m_actor.reset();
    }

  private:
    std::shared_ptr<const platform::screen::ScreenSystem> m_system;
    std::shared_ptr<mt::MediaSender> m_media;
    std::uint8_t m_path;
    std::shared_ptr<ScreenActor> m_actor;
    std::optional<std::int64_t> m_served;  // the viewer's device while counted as served
};

class ScreenChannelService final : public ls::ChannelService {
  public:
    ScreenChannelService(std::shared_ptr<const platform::screen::ScreenSystem> system,
                         std::optional<std::string> desktop, ScreenRouteLookup route)
        : m_system(std::move(system)), m_desktop(std::move(desktop)), m_route(std::move(route)) {}

    std::uint8_t kind() const override { return static_cast<std::uint8_t>(ls::ChanKind::Screen); }
    std::optional<std::size_t> peer_open_max() const override { return k_screen_channels_per_session; }

    std::expected<std::unique_ptr<ls::ChanHandler>, cr::Cap> accept(const ls::PeerRecord& peer,
                                                                     std::string_view) override {
        if (auto refused = screen_env_check(*m_system, m_desktop)) return std::unexpected(*refused);
        if (m_route) return serve(m_route(peer.device_id));
        auto found = ls::link_media_sender_for_device(peer.device_id);
        return serve({std::move(found.sender), found.path});
    }

    // The pictures go through the media sender of the session the channel came on: the device's live
    // session may be a newer one, whose peer never asked for them.
    std::expected<std::unique_ptr<ls::ChanHandler>, cr::Cap> accept_on(const ls::PeerRecord& peer,
                                                                        const ls::PeerKey&,
                                                                        const std::shared_ptr<ls::LinkHandle>& link,
                                                                        std::string_view label) override {
        if (m_route || !link) return accept(peer, label);
        if (auto refused = screen_env_check(*m_system, m_desktop)) return std::unexpected(*refused);
        return serve({link->media_sender(), static_cast<std::uint8_t>(link->path())});
    }

  private:
    std::expected<std::unique_ptr<ls::ChanHandler>, cr::Cap> serve(ScreenMediaRoute route) {
        if (!route.sender || route.path == k_path_ws) {
            return std::unexpected(cr::Cap(cr::CapUnsupported{{"transport_too_weak", {}}, std::nullopt}));
        }
        return std::make_unique<ScreenChannelHandler>(m_system, std::move(route.sender), route.path);
    }

    std::shared_ptr<const platform::screen::ScreenSystem> m_system;
    std::optional<std::string> m_desktop;
    ScreenRouteLookup m_route;
};

class CursorChannelHandler final : public ls::ChanHandler {
  public:
    explicit CursorChannelHandler(std::shared_ptr<CursorState> state) : m_state(std::move(state)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(ls::ChanKind::Cursor); }
    void on_open(const ls::ChanContext& context) override {
        CursorSender sender;
        sender.channel = context.channel;
        sender.send = [sink = context.sink](std::uint8_t channel, std::uint8_t codec, std::vector<std::uint8_t> bytes,
                                            bool) -> Result<void> {
            if (auto sent = sink->send(channel, codec, bytes); !sent) return fail("send", sent.error().to_text());
            return {};
        };
        m_turn = m_state->set_sender(std::move(sender));
    }
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override { return {}; }
    // Only this channel's sender goes: a newer cursor channel of the device keeps its own.
    void on_close(const ls::CloseCause&) override {
        if (m_turn) m_state->sender_gone(*std::exchange(m_turn, std::nullopt));
    }

  private:
    std::shared_ptr<CursorState> m_state;
    std::optional<std::uint64_t> m_turn;  // this channel's sender, while it has one
};

class CursorChannelService final : public ls::ChannelService {
  public:
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(ls::ChanKind::Cursor); }
    std::optional<std::size_t> peer_open_max() const override { return k_cursor_channels_per_session; }
    std::expected<std::unique_ptr<ls::ChanHandler>, cr::Cap> accept(const ls::PeerRecord& peer,
                                                                     std::string_view) override {
        return std::make_unique<CursorChannelHandler>(cursor_state_for(peer.device_id));
    }
};

}  // namespace

std::shared_ptr<ls::ChannelService> screen_channel_service(std::shared_ptr<const platform::screen::ScreenSystem> system,
                                                           std::optional<std::string> desktop, ScreenRouteLookup route) {
    return std::make_shared<ScreenChannelService>(std::move(system), std::move(desktop), std::move(route));
}

std::shared_ptr<ls::ChannelService> cursor_channel_service() { return std::make_shared<CursorChannelService>(); }

bool screen_served_to(std::int64_t device_id) {
    auto& s = served_screens();
    std::lock_guard lock(s.mutex);
    return s.open.contains(device_id);
}

}  // namespace velorn::app::link::media::screen
