// The microphone's target session task on the core runtime against a link whose peer accepts each
// channel at once: a target whose channel is open before the run that started it has gone on keeps
// that channel, and the peer's notices reach its entry, every time the microphone is turned on again.

#include <gtest/gtest.h>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/mic/channel.hpp"
#include "app/src/link/mic/controller.hpp"
#include "app/src/link/mic/tasks.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/opening_link.hpp"
#include "tests/support/temp_home.hpp"

namespace mic_target_task_test {

using namespace velorn::app::link::mic;
namespace ls = velorn::core::link::session;
namespace fr = velorn::core::link::frame;
using velorn::app::link::audio::SessionHandle;
using velorn::app::link::audio::ShareState;
using velorn::test::OpeningLink;
using velorn::test::core_task::eventually;

std::vector<std::uint8_t> live_notice() {
    const auto text = velorn::app::link::audio::state_rec_write({"live", std::nullopt, {}});
    std::vector<std::uint8_t> body;
    fr::link_record_write({k_mic_record_state, {text.begin(), text.end()}}, body);
    return body;
}

// The target entry's state and channel; none without an entry.
std::optional<std::pair<ShareState, std::optional<std::uint8_t>>> target_of(MicCtl& ctl,
                                                                            std::int64_t device) {
    std::lock_guard lock(ctl.m_targets_mutex);
    auto it = ctl.m_targets.find(device);
    if (it == ctl.m_targets.end()) return std::nullopt;
    return std::pair{it->second.state, it->second.channel};
}

TEST(LinkMicTargetTask, AChannelOpenBeforeItsRunWentOnIsKeptEachTimeTheMicrophoneIsTurnedOnAgain) {
    const velorn::test::TempDir dir;
    auto link = OpeningLink::make({"peer", "linux", "c", 7});
    MicDeps deps;
    deps.folder = dir.path();
    deps.list_links = [link] { return std::vector<std::shared_ptr<ls::LinkHandle>>{link}; };
    deps.later = [](std::chrono::milliseconds, std::function<void()> job) { job(); };
    // The run goes on only once the task has dealt with its channel (kept it in the entry, or given it
    // up): the order a loaded machine gives when the thread that started the task waits for a
    // processor while the peer answers at once.
    deps.start_session = [link](std::shared_ptr<MicCtl> ctl, std::shared_ptr<ls::LinkHandle> on,
                                std::shared_ptr<SessionHandle> session) {
        const auto before = link->channels().size();
        mic_target_session_start(ctl, std::move(on), std::move(session));
        EXPECT_TRUE(eventually([&] {
            const auto seen = link->channels();
            if (seen.size() <= before) return false;
            const auto target = target_of(*ctl, 7);
            return seen.back().closed || (target && target->second == seen.back().id);
        }));
    };
    auto ctl = mic_settings_load(std::move(deps));

    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        mic_settings_set(*ctl, {true, {7}}, false);
        auto seen = link->channels();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(turn + 1));
        const auto current = seen.back();
        EXPECT_FALSE(current.closed) << "the target gave its channel up";
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].closed) << int(seen[i].id);
        EXPECT_EQ(target_of(*ctl, 7), (std::pair{ShareState::Connecting, std::optional(current.id)}));
        // The peer's "live" reaches the entry through the channel the target kept.
        EXPECT_TRUE(link->deliver(current.id, live_notice()));
        EXPECT_EQ(target_of(*ctl, 7), (std::pair{ShareState::Live, std::optional(current.id)}));

        mic_settings_set(*ctl, {false, {7}}, false);
        EXPECT_EQ(target_of(*ctl, 7), std::nullopt);
        EXPECT_TRUE(link->channels().back().closed);
    }
    mic_stop_all(*ctl, 0);
}

}  // namespace mic_target_task_test
