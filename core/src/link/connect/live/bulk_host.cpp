// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/connect/live/bulk_host.hpp"

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/pipe_line.hpp"

namespace velorn::core::link::connect {
namespace {

inline constexpr log::Target k_log{"velorn_core::link::bulk"};
constexpr auto k_bulk_kind = static_cast<std::uint8_t>(session::ChanKind::Bulk);

boost::asio::ip::tcp::endpoint endpoint_of(const rtc::SocketAddr& a) { return {a.ip, a.port}; }

class RegistryBulkHost final : public bulk::BulkLineHost {
  public:
    RegistryBulkHost(RegistriesOf registries, bool test_host) : m_registries(std::move(registries)), m_test_host(test_host) {}

    std::optional<bulk::BulkLineDetails> bulk_info(std::int64_t device_id) override {
        auto s = find(device_id);
        if (!s || s->link->closing.load() || !s->link->lan_bulk) return std::nullopt;
        auto pair = s->host_pair.get();
        if (!pair || !pair->local || !pair->remote) return std::nullopt;
        bulk::BulkLineDetails d;
        d.session_id = s->link->session_id;
        d.local_id = s->link->local_id;
        d.local_private = s->local_private;
        std::copy(s->link->peer_key.begin(), s->link->peer_key.end(), d.peer_public.begin());
        d.local_address = endpoint_of(*pair->local);
        d.peer_address = endpoint_of(*pair->remote);
        d.local_host_addresses = s->host_addresses.get();
        d.test_host = m_test_host;
        return d;
    }
    std::uint8_t attach(std::int64_t device_id, std::shared_ptr<noise_tcp::NoiseTcpLink> line) override {
        auto s = find(device_id);
        if (!s || s->link->closing.load()) return 0;
        // The Noise TCP link is the encryption: the bulk line is not sealed again.
        auto transport = session::pipe_line_transport(line, [line] { line->shutdown(); });
        auto frame_line = session::link_chan_new(s->link, session::LineKind::Bulk, 0, std::move(transport), false, 0);
        session::link_attach_bulk_line(*s->link, std::move(frame_line));
        s->link->announce();
        return 255;
    }
    void line_closed(std::int64_t device_id, const chan::ChanError& error) override {
        auto s = find(device_id);
        if (!s) return;
        k_log.warn("link bulk {}: {}", device_id, error.to_text());
        std::vector<std::uint8_t> ids;
        s->link->channels.with([&](const auto& table) {
            for (const auto& [id, entry] : table)
                if (entry.kind == k_bulk_kind) ids.push_back(id);
        });
        for (auto id : ids) s->link->close_channel(id, 9);
    }
    void drop_line(std::int64_t device_id) override {
        if (auto s = find(device_id)) session::link_bulk_detach(*s->link);
    }

  private:
    std::shared_ptr<RtcSession> find(std::int64_t device_id) const {
        for (const auto& r : m_registries())
            if (r)
                if (auto s = std::dynamic_pointer_cast<RtcSession>(r->session_for(device_id))) return s;
        return nullptr;
    }
    RegistriesOf m_registries;
    const bool m_test_host;
};

boost::asio::awaitable<void> open_bulk_channel(std::shared_ptr<session::LinkSession> link) {
    auto opening = link->open_channel(k_bulk_kind, std::string(),
                                      bulk::bulk_chan_handler(link->peer_id, bulk::BulkRole::Opener));
    auto opened = co_await std::move(opening);
    if (!opened) k_log.warn("link bulk {}: kanal açılamadı: {}", link->peer_id, opened.error().to_text());
}

}  // namespace

std::shared_ptr<bulk::BulkLineHost> bulk_line_host(RegistriesOf registries, bool test_host) {
    return std::make_shared<RegistryBulkHost>(std::move(registries), test_host);
}

void link_bulk_request(const std::shared_ptr<RtcSession>& s) {
    const auto& link = s->link;
    if (link->local_id >= link->peer_id || !link->lan_bulk || !link->peer_has(session::k_peer_lan_bulk)) return;
    auto pair = s->host_pair.get();
    if (!pair || pair->path_class != rtc::LinkPath::Host || !pair->local || !pair->remote) return;
    ctx::core_spawn(open_bulk_channel(link));
}

}  // namespace velorn::core::link::connect
