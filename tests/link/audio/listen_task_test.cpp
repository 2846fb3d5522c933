// The listening session's task on the core runtime against a link whose peer accepts each channel at
// once: a listen whose channel is open before the run that started it has gone on keeps that channel,
// and the peer's notices reach its entry, every time listening is turned on again.

#include <gtest/gtest.h>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/opening_link.hpp"
#include "tests/support/temp_home.hpp"

namespace listen_task_test {

using namespace velorn::app::link::audio;
namespace ls = velorn::core::link::session;
namespace fr = velorn::core::link::frame;
using velorn::test::OpeningLink;
using velorn::test::core_task::eventually;

std::vector<std::uint8_t> live_notice() {
    const auto text = state_rec_write(StateRec{"live", std::nullopt, {}});
    std::vector<std::uint8_t> body;
    fr::link_record_write({k_record_state, {text.begin(), text.end()}}, body);
    return body;
}

std::vector<std::uint8_t> gate_record(bool open) {
    std::vector<std::uint8_t> body;
    fr::link_record_write({k_record_gate, {static_cast<std::uint8_t>(open ? 1 : 0)}}, body);
    return body;
}

std::optional<ShareState> state_of(AudioCtl& ctl) {
    const auto st = audio_status_build(ctl);
    if (st.peers.empty()) return std::nullopt;
    return st.peers.at(0).state;
}

TEST(LinkAudioListenTask, AChannelOpenBeforeItsRunWentOnIsKeptEachTimeListeningIsTurnedOnAgain) {
    const velorn::test::TempDir dir;
    const auto& folder = dir.path();
    auto link = OpeningLink::make({"peer", "linux", "c", 7});
    auto sound = std::make_shared<SoundBackend>();
    sound->folder = folder;
    AudioDeps deps;
    deps.folder = folder;
    deps.list_links = [link] { return std::vector<std::shared_ptr<ls::LinkHandle>>{link}; };
    deps.later = [](std::chrono::milliseconds, std::function<void()> job) { job(); };
    // The run goes on only once the task has dealt with its channel (told the peer its gate, or given
    // the channel up): the order a loaded machine gives when the thread that started the task waits
    // for a processor while the peer answers at once.
    deps.start_listen = [sound, link](std::shared_ptr<AudioCtl> ctl, std::shared_ptr<ls::LinkHandle> on,
                                      std::int64_t device, float volume, bool,
                                      std::shared_ptr<SessionHandle> session) {
        const auto before = link->channels().size();
        audio_listen_task_start(sound, std::move(ctl), std::move(on), device, volume, std::move(session));
        EXPECT_TRUE(eventually([&] {
            const auto seen = link->channels();
            return seen.size() > before && (!seen.back().sent.empty() || seen.back().closed);
        }));
    };
    auto ctl = audio_settings_load(std::move(deps));

    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
        auto seen = link->channels();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(turn + 1));
        const auto current = seen.back();
        EXPECT_FALSE(current.closed) << "the listen gave its channel up";
        EXPECT_EQ(current.sent, std::vector<std::vector<std::uint8_t>>{gate_record(true)});
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].closed) << int(seen[i].id);
        EXPECT_EQ(state_of(*ctl), ShareState::Connecting);
        // The peer's "live" reaches the entry through the channel the listen kept.
        EXPECT_TRUE(link->deliver(current.id, live_notice()));
        EXPECT_EQ(state_of(*ctl), ShareState::Live);

        audio_settings_apply(*ctl, AudioSetReq{{false, AudioMode::Mix, {}}, false});
        EXPECT_EQ(state_of(*ctl), std::nullopt);
        EXPECT_TRUE(link->channels().back().closed);
    }
    audio_stop_all(*ctl, 0);
}

}  // namespace listen_task_test
