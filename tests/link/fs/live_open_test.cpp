// Channels opened on a device's live link: the file channel's offer travels through the link the
// session table holds, the file-system client opens and closes its channel there, and a device
// without a usable link is "peer_offline".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/client.hpp"
#include "core/src/link/chan/live_open.hpp"
#include "tests/link/fs/fs_fixture.hpp"

namespace link_fs_live_open_test {

using namespace link_fs_fixture;
namespace chan = velorn::core::link::chan;
namespace files = velorn::core::link::chan::files;
namespace session = velorn::core::link::session;
using nlohmann::json;

// A live link whose channels reach the service of their kind in this process, as the peer's session
// would accept them (the peer sees this side as device 1).
class LoopLink final : public session::LinkHandle {
public:
    LoopLink(session::PeerRecord peer, session::SessionState state) : m_peer(std::move(peer)), m_state(state) {}
    const session::PeerRecord& peer() const override { return m_peer; }
    session::SessionState state() const override { return m_state; }
    velorn::core::link::noise_tcp::PathCode path() const override { return velorn::core::link::noise_tcp::PathCode::Host; }
    void close_channel(std::uint8_t channel, std::uint8_t) override {
        std::lock_guard lock(mutex);
        closed.push_back(channel);
    }
    chan::ChanResult<void> send_records(std::vector<session::LinkRecord>) override { return {}; }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }
    boost::asio::awaitable<chan::ChanResult<session::OpenedChannel>> open_channel(
        std::uint8_t kind, std::string label, std::unique_ptr<session::ChanHandler> handler) override {
        std::shared_ptr<session::ChanHandler> far;
        if (kind == 3) far = std::make_shared<velorn::test::RecordingEnd>(3);
        if (kind == 4) far = fsch::fs_server_handler_new({drive.store});
        if (!far) co_return chan::chan_fail(chan::ChanError::text("bad_kind"));
        std::lock_guard lock(mutex);
        kinds.push_back(kind);
        labels.push_back(label);
        ends.push_back(far);
        pairs.push_back(std::make_unique<velorn::test::ChannelPair>(std::shared_ptr<session::ChanHandler>(std::move(handler)),
                                                                    far, static_cast<std::uint8_t>(20 + pairs.size())));
        pairs.back()->peer_seen_by_a = m_peer;
        pairs.back()->open();
        co_return session::OpenedChannel{pairs.back()->channel(), pairs.back()->sink_of_a()};
    }
    void close_all() {
        std::lock_guard lock(mutex);
        for (auto& p : pairs) p->close();
    }

    std::mutex mutex;
    SharedDrive drive;
    std::vector<std::uint8_t> kinds, closed;
    std::vector<std::string> labels;
    std::vector<std::shared_ptr<session::ChanHandler>> ends;
    std::vector<std::unique_ptr<velorn::test::ChannelPair>> pairs;

private:
    session::PeerRecord m_peer;
    session::SessionState m_state;
};

TEST(LiveOpen, ChannelsOpenOnTheDevicesLiveLinkOnly) {
    auto state = std::make_shared<session::LinkState>();
    auto link = std::make_shared<LoopLink>(session::PeerRecord{"B", "linux", "", 2}, session::SessionState::Ready);
    auto closing = std::make_shared<LoopLink>(session::PeerRecord{"C", "linux", "", 3}, session::SessionState::Closed);
    state->insert_live(2, link);
    state->insert_live(3, closing);
    chan::live_open_install(state);

    // The file channel: the offer is the first thing the peer's end hears.
    velorn::test::TempDir src;
    write_file(src / "a.txt", "alpha");
    auto offer = files::files_offer(2, {src / "a.txt"});
    ASSERT_TRUE(offer) << offer.error();
    auto far = std::static_pointer_cast<velorn::test::RecordingEnd>(link->ends.at(0));
    ASSERT_TRUE(far->wait([](const auto& m) { return !m.empty(); }));
    auto records = files::files_decode(far->messages().front());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(std::get<files::Offer>(records->front()).offer_id, *offer);
    EXPECT_EQ(link->kinds, (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(link->labels, (std::vector<std::string>{""}));

    // No link, or one that no longer carries channels: nothing is opened.
    for (std::int64_t device : {7, 3})
        EXPECT_EQ(files::files_offer(device, {src / "a.txt"}).error(), "peer_offline") << device;
    EXPECT_TRUE(closing->kinds.empty());

    // The file-system client opens its channel on the same link and closes it there, even once the
    // device has a newer link (whose channels go by the same ids).
    auto client = fsch::fs_channel_open(2);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(link->kinds, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(fsch::fs_channel_open(7).error(), "peer_offline");
    const auto channel = (*client)->channel()->channel;
    auto newer = std::make_shared<LoopLink>(session::PeerRecord{"B", "linux", "", 2}, session::SessionState::Ready);
    state->insert_live(2, newer);
    fsch::fs_client_close(2);
    EXPECT_EQ(link->closed, (std::vector<std::uint8_t>{channel}));
    EXPECT_TRUE(newer->closed.empty()) << "the close landed on the device's newer link";

    files::files_stop_all();
    link->close_all();
}

}  // namespace link_fs_live_open_test
