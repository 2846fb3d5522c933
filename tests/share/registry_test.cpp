// The shares of this device and their viewers: the limit of viewers holds for offers answered at the
// same time, a failed offer gives its place back, an offer answered after its share stopped is
// handed back to be closed, and a viewer's stop signal wakes every task that waits on it.

#include "core/src/share/live/registry.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::core::share {
namespace registry_test {

std::shared_ptr<P2pHost> share_of(unsigned max_viewers, std::string code = "room") {
    ShareSettings settings;
    settings.code = std::move(code);
    settings.kind = "http";
    settings.max_viewers = max_viewers;
    return std::make_shared<P2pHost>(std::move(settings));
}

P2pViewer viewer_of(std::string session, std::string user = "ayse") {
    P2pViewer v;
    v.session = std::move(session);
    v.user = std::move(user);
    return v;
}

TEST(ShareRegistry, TheLimitIsOneToFiveViewers) {
    for (auto [asked, admitted] :
         std::vector<std::pair<unsigned, unsigned>>{{0, 1}, {1, 1}, {3, 3}, {5, 5}, {7, 5}}) {
        auto host = share_of(asked);
        EXPECT_EQ(host->settings().max_viewers, admitted) << asked;
        for (unsigned i = 0; i < admitted; ++i) {
            auto slot = host->reserve("c" + std::to_string(i));
            ASSERT_TRUE(slot) << asked << ": viewer " << i;
            EXPECT_FALSE(host->record(std::move(*slot), viewer_of("s")));
        }
        auto full = host->reserve("one-more");
        ASSERT_FALSE(full) << asked;
        EXPECT_EQ(full.error().text(), "İzleyici sınırı dolu");
        EXPECT_EQ(host->viewers().size(), admitted);
    }
}

// Offers of many viewers at once, none recorded yet: only as many as the limit get a place.
TEST(ShareRegistry, OffersAnsweredAtTheSameTimeNeverPassTheLimit) {
    auto host = share_of(2);
    constexpr int k_offers = 16;
    std::barrier start(k_offers);
    std::vector<std::optional<ViewerSlot>> slots(k_offers);
    std::vector<std::thread> offers;
    for (int i = 0; i < k_offers; ++i) {
        offers.emplace_back([&, i] {
            start.arrive_and_wait();
            if (auto slot = host->reserve("viewer-" + std::to_string(i))) slots[i].emplace(std::move(*slot));
        });
    }
    for (auto& t : offers) t.join();
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }), 2);

    // A failed offer gives its place back; a recorded one keeps it.
    auto first = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
    first->reset();
    auto again = host->reserve("late");
    ASSERT_TRUE(again);
    EXPECT_FALSE(host->record(std::move(*again), viewer_of("s-late")));
    for (auto& s : slots) {
        if (s) {
            EXPECT_FALSE(host->record(std::move(*s), viewer_of("s")));
        }
    }
    EXPECT_EQ(host->viewers().size(), 2u);
    EXPECT_FALSE(host->reserve("third"));
}

TEST(ShareRegistry, ARenewedOfferTakesNoNewPlaceAndHandsBackTheViewerItReplaces) {
    auto host = share_of(1);
    auto slot = host->reserve("c1");
    ASSERT_TRUE(slot);
    EXPECT_FALSE(host->record(std::move(*slot), viewer_of("first")));
    EXPECT_FALSE(host->reserve("c2")) << "full";

    auto renewed = host->reserve("c1");
    ASSERT_TRUE(renewed) << "the same viewer offering again";
    auto replaced = host->record(std::move(*renewed), viewer_of("second"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->session, "first");
    EXPECT_FALSE(replaced->stop->raised()) << "closing the replaced viewer is the caller's";
    p2p_close_peer(*replaced, "renewed");
    EXPECT_TRUE(replaced->stop->raised());

    // Candidates only for the recorded session; a "bye" whatever its session.
    EXPECT_EQ(host->peer_for("c1", "first"), nullptr);
    EXPECT_TRUE(host->remove("c1"));
    EXPECT_FALSE(host->remove("c1"));
    EXPECT_TRUE(host->reserve("c2"));
}

// A viewer's newer offer ends its older ones still being answered, whether or not the viewer is
// recorded yet: their questions close, none of them is admitted or recorded, so one viewer holds at
// most one question however many offers it sends. Another viewer's offer is not touched.
TEST(ShareRegistry, ANewerOfferOfAViewerEndsItsOlderOnes) {
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "recorded viewer" : "new viewer");
        auto host = share_of(2);
        if (recorded) {
            ASSERT_FALSE(host->record(std::move(*host->reserve("c1")), viewer_of("s0")));
        }
        auto other = host->reserve("c2");
        ASSERT_TRUE(other);
        int other_ended = 0;
        auto other_watch = other->on_end()([&] { ++other_ended; });

        std::vector<ViewerSlot> older;
        std::vector<std::shared_ptr<void>> watches;
        int ended = 0;
        for (int i = 0; i < 20; ++i) {
            auto slot = host->reserve("c1");
            ASSERT_TRUE(slot) << i << ": " << slot.error().text();
            watches.push_back(slot->on_end()([&] { ++ended; }));
            older.push_back(std::move(*slot));
            EXPECT_EQ(ended, i) << "open questions after offer " << i;
        }
        auto newest = std::move(older.back());
        older.pop_back();
        for (auto& slot : older) {
            EXPECT_FALSE(host->admit("mallory", slot));
            auto back = host->record(std::move(slot), viewer_of("old"));
            ASSERT_TRUE(back);
            EXPECT_EQ(back->session, "old") << "an ended offer is handed back, not recorded";
        }
        EXPECT_FALSE(host->admitted("mallory"));
        EXPECT_TRUE(host->admit("ayse", newest));
        EXPECT_EQ(host->record(std::move(newest), viewer_of("new")).has_value(), recorded);
        EXPECT_EQ(other_ended, 0);
        EXPECT_TRUE(host->admit("ayse", *other));
        // The places: c1 and c2, whatever c1 offered; nothing more.
        EXPECT_FALSE(host->reserve("c3"));
        ASSERT_TRUE(host->remove("c1", std::string("new")));
        EXPECT_TRUE(host->reserve("c3"));
    }
}

// The sharing user drops a viewer: offers of that viewer's user still being answered on other
// connections end too (admitted before the drop, they would join after it unasked); other users'
// offers go on. The drop names one connection: the user's viewer connected on another one stays.
TEST(ShareRegistry, DroppingAViewerEndsTheOffersOfItsUser) {
    auto host = share_of(5);
    auto first = host->reserve("c1", "ayse");
    ASSERT_TRUE(first);
    ASSERT_TRUE(host->admit("ayse", *first));
    ASSERT_FALSE(host->record(std::move(*first), viewer_of("s1", "ayse")));
    auto connected = host->reserve("c0", "ayse");
    ASSERT_TRUE(connected);
    ASSERT_FALSE(host->record(std::move(*connected), viewer_of("s0", "ayse")));
    struct Case {
        const char* from;
        const char* user;
        bool recorded;
    } const cases[] = {{"c2", "ayse", false}, {"c3", "bob", true}, {"c4", "", true}};
    std::vector<ViewerSlot> answering;
    for (const auto& c : cases) answering.push_back(std::move(*host->reserve(c.from, c.user)));
    ASSERT_TRUE(host->drop("c1"));
    EXPECT_FALSE(host->admitted("ayse"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].from);
        auto back = host->record(std::move(answering[i]), viewer_of(cases[i].from, cases[i].user));
        EXPECT_EQ(back.has_value(), !cases[i].recorded);
    }
    std::set<std::string> left;
    for (const auto& viewer : host->viewers()) left.insert(viewer.connection_id);
    EXPECT_EQ(left, (std::set<std::string>{"c0", "c3", "c4"}));
}

TEST(ShareRegistry, AnOfferAnsweredAfterItsShareStoppedIsHandedBackNotRecorded) {
    P2pHosts hosts;
    auto host = share_of(3);
    EXPECT_EQ(hosts.start(host), nullptr);
    auto recorded = host->reserve("c1");
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(host->record(std::move(*recorded), viewer_of("s1")));
    auto answering = host->reserve("c2");  // its answer is still being made
    ASSERT_TRUE(answering);

    ASSERT_EQ(hosts.remove("room"), host);
    EXPECT_EQ(hosts.remove("room"), nullptr) << "stopping twice";
    auto left = host->stop();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].session, "s1");

    auto late = host->record(std::move(*answering), viewer_of("s2"));
    ASSERT_TRUE(late) << "recorded in a share that is gone";
    EXPECT_EQ(late->session, "s2");
    EXPECT_TRUE(host->viewers().empty());

    // A share started again under the code is a new one; the old one is handed back.
    auto renewed = share_of(1);
    EXPECT_EQ(hosts.start(renewed), nullptr);
    EXPECT_EQ(hosts.start(share_of(2)), renewed);
}

TEST(ShareRegistry, StopSignalWakesEveryWaiterAndLaterOnesAtOnce) {
    std::string error;
    auto runtime = ctx::Runtime::start({"share-test", 2, 4}, &error);
    ASSERT_TRUE(runtime) << error;
    auto stop = std::make_shared<StopSignal>();
    auto woken = std::make_shared<test::rtc::Received<int>>();
    auto waiter = [](std::shared_ptr<StopSignal> signal, std::shared_ptr<test::rtc::Received<int>> out,
                     int n) -> boost::asio::awaitable<void> {
        co_await signal->wait();
        out->push(n);
    };
    for (int i = 0; i < 3; ++i) ctx::spawn_on(runtime->handle(), waiter(stop, woken, i));
    EXPECT_FALSE(woken->take(std::chrono::milliseconds(50))) << "woken before the signal";
    P2pViewer viewer;
    viewer.stop = stop;
    p2p_close_peer(viewer, "stopped");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(woken->take()) << i;
    ctx::spawn_on(runtime->handle(), waiter(stop, woken, 9));
    EXPECT_EQ(woken->take(), std::optional<int>(9));
}

TEST(ShareRegistry, StopSignalRunsHeldActionsOnceAndForgottenOnesNever) {
    auto stop = std::make_shared<StopSignal>();
    int held = 0, forgotten = 0, late = 0;
    const auto held_id = stop->on_raise([&] { ++held; });
    stop->forget(stop->on_raise([&] { ++forgotten; }));
    P2pViewer viewer;
    viewer.stop = stop;
    p2p_close_peer(viewer, "stopped");
    p2p_close_peer(viewer, "again");
    stop->forget(held_id);
    EXPECT_EQ(held, 1);
    EXPECT_EQ(forgotten, 0);
    stop->on_raise([&] { ++late; });  // raised already: at once
    EXPECT_EQ(late, 1);
}

}  // namespace registry_test
}  // namespace velorn::core::share
