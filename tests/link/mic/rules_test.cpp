// The microphone's pure rules as tables: the session selection, the gate, the capture task's flags,
// the mix-down and the virtual microphone's pull size.

#include "app/src/link/mic/rules.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/src/link/media/audio/vmic_feed.hpp"

namespace mic_rules_test {

using namespace velorn::app::link::mic;

TEST(MicRules, Wanted) {
    constexpr int ready = k_link_state_ready;
    struct Case {
        MicSettings s;
        std::set<std::int64_t> view;
        bool follow;
        int state;
        std::int64_t device;
        bool want;
    };
    const Case cases[] = {
        {{true, {}}, {}, true, ready, 1, true},      // follow: an empty list is every peer
        {{true, {}}, {}, false, ready, 1, false},    // mix: an empty list is nobody
        {{true, {1}}, {}, false, ready, 1, true},
        {{true, {1}}, {}, false, ready, 2, false},
        {{true, {1}}, {}, true, ready, 2, false},    // follow with a list: only the list
        {{false, {2}}, {1}, false, ready, 1, true},  // viewed, even disabled
        {{false, {2}}, {1}, true, ready, 2, false},  // listed but disabled
        {{true, {1}}, {1}, true, 3, 1, false},       // not ready
        {{true, {}}, {}, true, 5, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mic_wanted(c.s, c.view, c.follow, c.state, c.device), c.want)
            << "device " << c.device << " follow " << c.follow << " state " << c.state;
}

TEST(MicRules, Gate) {
    struct Case {
        std::int64_t device;
        std::set<std::int64_t> view;
        bool follow;
        std::optional<std::int64_t> focus;
        bool live;
    };
    const Case cases[] = {
        {1, {}, false, std::nullopt, true},  // mix: everyone
        {1, {}, false, 2, true},
        {1, {}, true, 1, true},  // follow: the focus
        {2, {}, true, 1, false},
        {1, {}, true, std::nullopt, false},
        {2, {2}, true, 1, true},  // viewed, focus elsewhere
        {0, {}, true, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mic_peer_is_live(c.device, c.view, c.follow, c.focus), c.live) << "device " << c.device;
}

TEST(MicRules, AndroidPlatform) {
    const std::pair<const char*, bool> cases[] = {
        {"android", true}, {"android-14", true}, {"andro", false}, {"Android", false}, {"linux", false}, {"", false}};
    for (const auto& [name, is] : cases) EXPECT_EQ(mic_platform_is_android(name), is) << name;
}

// Steps: 'k' a kick (the value says whether it starts the task), 'c' a cycle's end (whether another runs).
TEST(MicRules, CaptureCycle) {
    struct Case {
        const char* steps;
        std::vector<bool> answers;
    };
    const Case cases[] = {
        {"kcc", {true, true, false}},             // a started task always runs a second cycle
        {"kkcc", {true, false, true, false}},     // a kick while running starts no second task
        {"kckcc", {true, true, false, true, false}},  // a kick during the second cycle gives a third
        {"kcck", {true, true, false, true}},      // after the end a kick starts a new task
        {"kcckcc", {true, true, false, true, true, false}},
    };
    for (const auto& c : cases) {
        MicCaptureFlags flags;
        std::vector<bool> got;
        for (const char* p = c.steps; *p; ++p) got.push_back(*p == 'k' ? flags.kick() : flags.cycle_again());
        EXPECT_EQ(got, c.answers) << c.steps;
    }
}

// Kicks from other threads while a task runs: every kick is followed by a cycle, and no two cycles
// ever run at once.
TEST(MicRules, CaptureCycleUnderConcurrentKicks) {
    MicCaptureFlags flags;
    std::atomic<int> in_cycle{0};
    std::atomic<int> overlap{0};
    std::atomic<long> kicks_done{0};
    std::atomic<long> seen_at_cycle{0};
    std::vector<std::thread> tasks;
    std::mutex tasks_mutex;
    auto run_task = [&] {
        do {
            if (in_cycle.fetch_add(1) != 0) overlap.fetch_add(1);
            seen_at_cycle.store(kicks_done.load());
            in_cycle.fetch_sub(1);
        } while (flags.cycle_again());
    };
    auto kicker = [&] {
        for (int i = 0; i < 2000; ++i) {
            kicks_done.fetch_add(1);
            if (flags.kick()) {
                std::lock_guard lock(tasks_mutex);
                tasks.emplace_back(run_task);
            }
        }
    };
    std::thread a(kicker), b(kicker);
    a.join();
    b.join();
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(tasks_mutex);
            if (tasks.empty()) break;
            t = std::move(tasks.back());
            tasks.pop_back();
        }
        t.join();
    }
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(seen_at_cycle.load(), 4000) << "a cycle ran after the last kick";
}

TEST(MicRules, Downmix) {
    struct Case {
        std::vector<float> in;
        unsigned channels;
        std::vector<float> out;
    };
    const Case cases[] = {
        {{0.5f, 0.25f, -1.0f, 1.0f}, 2, {0.375f, 0.0f}},
        {{1, 2, 3, 4, 5, 6, 7}, 3, {2, 5, 7}},  // the last group has one sample
        {{0.1f, 0.2f}, 1, {0.1f, 0.2f}},
        {{0.1f, 0.2f}, 0, {0.1f, 0.2f}},
        {{}, 2, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> out{9.0f};
        mic_downmix(c.in, c.channels, out);
        EXPECT_EQ(out, c.out) << c.channels << " channels";
    }
    std::vector<float> stereo(960, 0.5f), mono;
    mic_downmix(stereo, 2, mono);
    EXPECT_EQ(mono.size(), 480u);
}

TEST(MicRules, FeedFetchCount) {
    using velorn::app::link::media::audio::vmic_fetch_count;
    const std::tuple<std::size_t, std::uint32_t, std::size_t> cases[] = {
        {441, 44'100, 482}, {480, 48'000, 482}, {1, 44'100, 3}, {0, 48'000, 2}, {160, 16'000, 482}, {960, 96'000, 482},
    };
    for (const auto& [missing, rate, want] : cases) EXPECT_EQ(vmic_fetch_count(missing, rate), want) << missing << "@" << rate;
}

}  // namespace mic_rules_test
