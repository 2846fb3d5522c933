// The listening session's task on the core runtime against a link whose channels open at once, as a
// peer on loopback answers: a listen whose channel is open before the run that started it has gone
// on keeps that channel, and the peer's notices reach its entry, every time listening is turned on
// again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "tests/support/core_task.hpp"

namespace listen_task_test {

using namespace velorn::app::link::audio;
namespace fs = std::filesystem;
namespace ls = velorn::core::link::session;
namespace fr = velorn::core::link::frame;
namespace chan = velorn::core::link::chan;
using velorn::test::core_task::eventually;

// A ready link that accepts each channel the moment it is asked for. A channel this side closes hears
// its close and is given nothing more, as on a session.
class OpeningLink final : public ls::LinkHandle, public ls::ChannelSink {
  public:
    struct Channel {
        std::unique_ptr<ls::ChanHandler> handler;
        std::vector<int> gates;  // the gate bytes this side sent on it
        bool closed = false;
    };

    OpeningLink() { m_peer = {"peer", "linux", "c", 7}; }
    const ls::PeerRecord& peer() const override { return m_peer; }
    ls::SessionState state() const override { return ls::SessionState::Ready; }
    velorn::core::link::noise_tcp::PathCode path() const override {
        return velorn::core::link::noise_tcp::PathCode::Host;
    }
    chan::ChanResult<void> send_records(std::vector<ls::LinkRecord>) override { return {}; }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }

    boost::asio::awaitable<chan::ChanResult<ls::OpenedChannel>> open_channel(
        std::uint8_t, std::string, std::unique_ptr<ls::ChanHandler> handler) override {
        std::uint8_t id;
        {
            std::lock_guard lock(m_mutex);
            id = m_next;
            m_next = static_cast<std::uint8_t>(m_next + 2);
            m_channels[id].handler = std::move(handler);
        }
        co_return ls::OpenedChannel{id, m_sink.lock()};
    }

    void close_channel(std::uint8_t channel, std::uint8_t) override {
        ls::ChanHandler* handler = nullptr;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_channels.find(channel);
            if (it == m_channels.end() || it->second.closed) return;
            it->second.closed = true;
            handler = it->second.handler.get();
        }
        handler->on_close(ls::CloseCause::local());
    }

    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t, std::span<const std::uint8_t> body) override {
        auto records = fr::link_record_read(body);
        std::lock_guard lock(m_mutex);
        auto it = m_channels.find(channel);
        if (it == m_channels.end() || it->second.closed) return chan::chan_fail(chan::ChanError::closed());
        if (records)
            for (const auto& r : *records)
                if (r.kind == k_record_gate && !r.payload.empty()) it->second.gates.push_back(r.payload[0]);
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }

    // The peer's message on an open channel; false once the channel is closed.
    bool deliver(std::uint8_t channel, std::span<const std::uint8_t> body) {
        ls::ChanHandler* handler = nullptr;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_channels.find(channel);
            if (it == m_channels.end() || it->second.closed) return false;
            handler = it->second.handler.get();
        }
        return handler->on_message(body, 1).has_value();
    }

    // Ids and states of the channels asked for so far, in order.
    std::vector<std::pair<std::uint8_t, Channel*>> channels() {
        std::lock_guard lock(m_mutex);
        std::vector<std::pair<std::uint8_t, Channel*>> out;
        for (auto& [id, c] : m_channels) out.emplace_back(id, &c);
        return out;
    }
    // Whether the listen on the newest channel has settled: told the peer its gate, or given it up.
    bool newest_settled(std::size_t count) {
        std::lock_guard lock(m_mutex);
        if (m_channels.size() < count) return false;
        const auto& c = m_channels.rbegin()->second;
        return !c.gates.empty() || c.closed;
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_channels.size();
    }
    std::weak_ptr<ls::ChannelSink> m_sink;

  private:
    ls::PeerRecord m_peer;
    std::mutex m_mutex;
    std::uint8_t m_next = 16;
    std::map<std::uint8_t, Channel> m_channels;
};

std::vector<std::uint8_t> live_notice() {
    const auto text = state_rec_write(StateRec{"live", std::nullopt, {}});
    std::vector<std::uint8_t> body;
    fr::link_record_write({k_record_state, {text.begin(), text.end()}}, body);
    return body;
}

std::optional<ShareState> state_of(AudioCtl& ctl) {
    const auto st = audio_status_build(ctl);
    if (st.peers.empty()) return std::nullopt;
    return st.peers.at(0).state;
}

TEST(LinkAudioListenTask, AChannelOpenBeforeItsRunWentOnIsKeptEachTimeListeningIsTurnedOnAgain) {
    const fs::path folder = fs::temp_directory_path() / ("velorn-listen-task-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto link = std::make_shared<OpeningLink>();
    link->m_sink = std::shared_ptr<ls::ChannelSink>(link, link.get());
    auto sound = std::make_shared<SoundBackend>();
    sound->folder = folder;
    AudioDeps deps;
    deps.folder = folder;
    deps.list_links = [link] { return std::vector<std::shared_ptr<ls::LinkHandle>>{link}; };
    deps.later = [](std::chrono::milliseconds, std::function<void()> job) { job(); };
    // The run goes on only once the task has dealt with its channel: the order a loaded machine gives
    // when the thread that started the task waits for a processor while the peer answers at once.
    deps.start_listen = [sound, link](std::shared_ptr<AudioCtl> ctl, std::shared_ptr<ls::LinkHandle> on,
                                      std::int64_t device, float volume, bool,
                                      std::shared_ptr<SessionHandle> session) {
        const auto before = link->count();
        audio_listen_task_start(sound, std::move(ctl), std::move(on), device, volume, std::move(session));
        EXPECT_TRUE(eventually([&] { return link->newest_settled(before + 1); }));
    };
    auto ctl = audio_settings_load(std::move(deps));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
        auto channels = link->channels();
        ASSERT_EQ(channels.size(), static_cast<std::size_t>(round + 1));
        const auto [id, current] = channels.back();
        EXPECT_FALSE(current->closed) << "the listen gave up its channel";
        EXPECT_EQ(current->gates, std::vector<int>{1});
        for (std::size_t i = 0; i + 1 < channels.size(); ++i)
            EXPECT_TRUE(channels[i].second->closed) << "channel " << int(channels[i].first);
        EXPECT_EQ(state_of(*ctl), ShareState::Connecting);
        // The peer's "live" reaches the entry through the channel the listen kept.
        EXPECT_TRUE(link->deliver(id, live_notice()));
        EXPECT_EQ(state_of(*ctl), ShareState::Live);

        audio_settings_apply(*ctl, AudioSetReq{{false, AudioMode::Mix, {}}, false});
        EXPECT_EQ(state_of(*ctl), std::nullopt);
        EXPECT_TRUE(current->closed);
    }
    audio_stop_all(*ctl, 0);
    fs::remove_all(folder);
}

}  // namespace listen_task_test
