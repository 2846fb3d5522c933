// Scene input as plain rules: the pointer's mapping onto the shown device and the per-device record
// of owner, entered state and the release waiting for its 250 ms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/link/media/scenes/input_rules.hpp"

namespace scene_input_rules_test {

using namespace velorn::app::link::media::scenes;
namespace ev = velorn::app::link::media::view::ev;
using Kind = PointerResult::Kind;

PointerResult abs_at(std::uint8_t screen, std::uint16_t x, std::uint16_t y) {
    PointerResult r;
    r.kind = Kind::Mapped;
    r.abs = {screen, x, y};
    return r;
}
PointerResult kind(Kind k) {
    PointerResult r;
    r.kind = k;
    return r;
}

// Two local monitors side by side; the left one shows remote "R1" of device 7.
SceneMapContext two_monitors() {
    SceneMapContext c;
    c.own = {"L", 7, "R1"};
    c.assigns = {c.own};
    c.tracks = {"R0", "R1", "R2"};
    c.locals = {{"L", 0, 0, 2560, 1440}, {"N", 2560, 0, 1920, 1200}};
    c.remotes = {{"R1", std::nullopt, std::nullopt, 1920, 1080}, {"R2", std::nullopt, std::nullopt, 1920, 1200}};
    return c;
}

TEST(ScenePointer, MappingTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto same_device = two_monitors();
    same_device.assigns.push_back({"N", 7, "R2"});
    auto other_device = two_monitors();
    other_device.assigns.push_back({"N", 8, "R2"});
    auto letterboxed = two_monitors();
    letterboxed.locals[0] = {"L", 0, 0, 1920, 1200};
    auto untracked = two_monitors();
    untracked.tracks = {"R0"};
    struct Case {
        const char* what;
        SceneMapContext ctx;
        InputEv event;
        PointerResult want;
    };
    const Case cases[] = {
        {"centre, scaled 4/3", two_monitors(), ev::Win{0.5f, 0.5f}, abs_at(2, 32780, 32790)},
        {"top-left corner", two_monitors(), ev::Win{0, 0}, abs_at(2, 0, 0)},
        {"NaN", two_monitors(), ev::Win{nan, 0.5f}, kind(Kind::Unmappable)},
        {"infinite", two_monitors(), ev::Win{0.5f, inf}, kind(Kind::Unmappable)},
        {"band above the picture", letterboxed, ev::Win{0.5f, 0.02f}, abs_at(2, 32785, 0)},
        {"band below the picture", letterboxed, ev::Win{0.5f, 0.98f}, abs_at(2, 32785, 65535)},
        {"neighbour with the same device", same_device, ev::Win{1.375f, 0.5f}, abs_at(3, 32785, 39354)},
        {"neighbour with another device", other_device, ev::Win{1.375f, 0.5f}, kind(Kind::Outside)},
        {"neighbour without a viewer", two_monitors(), ev::Win{1.375f, 0.5f}, kind(Kind::Outside)},
        {"beyond every monitor clamps", two_monitors(), ev::Win{-0.5f, 1.5f}, abs_at(2, 0, 65535)},
        {"abs keeps its coordinates", two_monitors(), ev::Abs{9, 100, 200}, abs_at(2, 100, 200)},
        {"abs of an untracked monitor", untracked, ev::Abs{1, 100, 200}, kind(Kind::Unmappable)},
        {"win of an untracked monitor", untracked, ev::Win{0.5f, 0.5f}, kind(Kind::Unmappable)},
    };
    for (const auto& c : cases) {
        const auto got = scene_pointer_translate(c.ctx, c.event);
        EXPECT_TRUE(got == c.want) << c.what << ": kind " << static_cast<int>(got.kind) << " screen "
                                   << int(got.abs.screen) << " x " << got.abs.x << " y " << got.abs.y;
    }
}

TEST(ScenePointer, RemoteDesktopAroundTheShownMonitor) {
    auto c = two_monitors();
    c.locals = {{"L", 0, 0, 1920, 1080}};
    c.remotes = {{"R1", 0, 0, 1920, 1080}, {"R2", 1920, 0, 1920, 1080}};
    c.tracks = {"R1", "R2"};
    // Past the right edge of the only local monitor lands on the remote monitor to the right.
    const auto got = scene_pointer_translate(c, ev::Win{1.25f, 0.5f});
    EXPECT_TRUE(got == abs_at(2, 16392, 32798)) << got.abs.screen << " " << got.abs.x << " " << got.abs.y;
}

struct Rig {
    SceneInputEntry entry;
    std::uint64_t counter = 0;
    SceneMapContext ctx = two_monitors();
    SceneInputOutcome run(const std::string& me, std::vector<InputEv> events) {
        return scene_input_rules(entry, counter, me, ctx, events);
    }
};

std::vector<std::string> tags(const std::vector<InputEv>& events) {
    static const char* names[] = {"key", "abs", "rel", "button", "wheel", "mods", "enter",
                                  "leave", "release_all", "win", "out", "blur"};
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(names[e.index()]);
    return out;
}

TEST(SceneInputRules, OrdinaryInputTakesOwnership) {
    Rig r;
    auto out = r.run("L", {ev::Key{4, true}, ev::Abs{1, 5, 5}});
    EXPECT_EQ(tags(out.send), (std::vector<std::string>{"key", "abs"}));
    EXPECT_EQ(r.entry.owner, "L");
    EXPECT_TRUE(r.entry.entered);
    // Another viewer's ordinary input goes through without changing the owner.
    out = r.run("N", {ev::Button{1, true}});
    EXPECT_EQ(tags(out.send), (std::vector<std::string>{"button"}));
    EXPECT_EQ(r.entry.owner, "L");
    // Its `out` is ignored: it does not own the device.
    out = r.run("N", {ev::Out{}});
    EXPECT_FALSE(out.scheduled);
    EXPECT_EQ(r.entry.pending, PendingRelease::None);
}

TEST(SceneInputRules, OutThenPointerBackCancelsTheLeave) {
    Rig r;
    r.run("L", {ev::Enter{0, 0}});
    auto out = r.run("L", {ev::Out{}});
    ASSERT_TRUE(out.scheduled);
    EXPECT_EQ(r.entry.pending, PendingRelease::Leave);
    r.run("L", {ev::Win{0.5f, 0.5f}});
    EXPECT_EQ(r.entry.pending, PendingRelease::None);
    EXPECT_FALSE(scene_input_release_due(r.entry, *out.scheduled));

    out = r.run("L", {ev::Out{}});
    const auto sent = scene_input_release_due(r.entry, *out.scheduled);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<ev::Leave>(*sent));
    EXPECT_FALSE(r.entry.entered);
    EXPECT_FALSE(r.entry.owner);
}

TEST(SceneInputRules, BlurReleasesKeysAndStaysEntered) {
    Rig r;
    r.run("L", {ev::Key{4, true}});
    auto out = r.run("L", {ev::Blur{}, ev::Key{5, true}});
    ASSERT_TRUE(out.scheduled);
    EXPECT_EQ(tags(out.send), (std::vector<std::string>{"key"})) << "keys do not settle a blur";
    r.run("L", {ev::Win{0.5f, 0.5f}});
    const auto sent = scene_input_release_due(r.entry, *out.scheduled);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<ev::ReleaseAll>(*sent));
    EXPECT_TRUE(r.entry.entered);
    EXPECT_EQ(r.entry.owner, "L");
}

TEST(SceneInputRules, MarksInOneBatchAndInEitherOrder) {
    Rig r;
    r.run("L", {ev::Enter{0, 0}});
    // Out then blur: the later token acts, as an out.
    auto out = r.run("L", {ev::Out{}, ev::Blur{}});
    ASSERT_TRUE(out.scheduled);
    EXPECT_EQ(*out.scheduled, 2u);
    EXPECT_FALSE(scene_input_release_due(r.entry, 1));
    auto sent = scene_input_release_due(r.entry, 2);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<ev::Leave>(*sent));

    // Blur then out: the out replaces it.
    r.run("L", {ev::Enter{0, 0}});
    out = r.run("L", {ev::Blur{}});
    const auto first = *out.scheduled;
    out = r.run("L", {ev::Out{}});
    EXPECT_FALSE(scene_input_release_due(r.entry, first));
    sent = scene_input_release_due(r.entry, *out.scheduled);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<ev::Leave>(*sent));
}

TEST(SceneInputRules, OutsideHoldsBackOrdinaryInput) {
    Rig r;
    r.run("L", {ev::Key{4, true}});
    auto out = r.run("L", {ev::Win{1.375f, 0.5f}, ev::Key{4, false}, ev::Win{1.375f, 0.6f}});
    EXPECT_EQ(tags(out.send), (std::vector<std::string>{"leave"})) << "one leave, later input dropped";
    EXPECT_TRUE(r.entry.outside);
    EXPECT_FALSE(r.entry.owner);
    out = r.run("L", {ev::Win{0.5f, 0.5f}, ev::Key{4, false}});
    EXPECT_EQ(tags(out.send), (std::vector<std::string>{"abs", "key"}));
    EXPECT_FALSE(r.entry.outside);
    EXPECT_EQ(r.entry.owner, "L");
}

TEST(SceneInputRules, CountsDroppedAndRepeatedEnter) {
    Rig r;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto out = r.run("L", {ev::Win{nan, 0}, ev::Abs{1, 1, 1}, ev::Enter{0, 0}, ev::Enter{0, 0}, ev::Leave{},
                           ev::ReleaseAll{}});
    EXPECT_EQ(out.dropped, 1u);
    EXPECT_EQ(tags(out.send), (std::vector<std::string>{"abs", "leave", "release_all"}))
        << "the pointer already entered; a repeated enter is not sent";
    // A release for a device that is not entered sends nothing, and an out before entering only drops ownership.
    Rig quiet;
    quiet.entry.owner = "L";
    out = quiet.run("L", {ev::Out{}});
    EXPECT_FALSE(out.scheduled);
    EXPECT_FALSE(quiet.entry.owner);
    EXPECT_TRUE(quiet.run("L", {}).send.empty());
}

}  // namespace scene_input_rules_test
