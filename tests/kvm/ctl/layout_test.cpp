#include "core/src/kvm/ctl/layout.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velorn::core::kvm::ctl {
namespace layout_test {

using nlohmann::ordered_json;

ordered_json one_device(const ordered_json& entry) { return {{"devices", {{"7", entry}}}}; }

TEST(KvmLayout, DeviceBoxesFollowTheNumberRules) {
    struct Case {
        ordered_json entry;
        bool kept;
        std::int64_t x, w;
    } cases[] = {
        {{{"x", 0}, {"y", 0}, {"w", 0.4}, {"h", 10}}, false, 0, 0},
        {{{"x", 0}, {"y", 0}, {"w", 999999.4}, {"h", 10}}, true, 0, 999999},
        {{{"x", 0}, {"y", 0}, {"w", 999999.5}, {"h", 10}}, false, 0, 0},
        {{{"x", 1e7}, {"y", 0}, {"w", 10}, {"h", 10}}, false, 0, 0},
        {{{"x", 9999999.4}, {"y", 0}, {"w", 10}, {"h", 10}}, true, 9999999, 10},
        {{{"x", -2.5}, {"y", 0}, {"w", 10}, {"h", 10}}, true, -3, 10},
        {{{"x", "10"}, {"y", 0}, {"w", 10}, {"h", 10}}, false, 0, 0},
        {{{"y", 0}, {"w", 10}, {"h", 10}}, false, 0, 0},
    };
    for (const auto& c : cases) {
        const LayoutTable t = kvm_layout_json_read(one_device(c.entry));
        ASSERT_EQ(t.size(), c.kept ? 1U : 0U) << c.entry.dump();
        if (!c.kept) continue;
        EXPECT_EQ(t.at("7").x, c.x) << c.entry.dump();
        EXPECT_EQ(t.at("7").w, c.w) << c.entry.dump();
        EXPECT_FALSE(t.at("7").split);
        EXPECT_FALSE(t.at("7").remote);
    }
}

TEST(KvmLayout, NotAnObjectGivesAnEmptyTable) {
    EXPECT_TRUE(kvm_layout_json_read(ordered_json::array()).empty());
    EXPECT_TRUE(kvm_layout_json_read(ordered_json{{"devices", ordered_json::array()}}).empty());
    EXPECT_TRUE(kvm_layout_json_read(ordered_json{{"other", 1}}).empty());
}

TEST(KvmLayout, PresenceIsExactlyRemote) {
    ordered_json e{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"presence", "Remote"}, {"split", true}};
    EXPECT_FALSE(kvm_layout_json_read(one_device(e)).at("7").remote);
    e["presence"] = "remote";
    const auto t = kvm_layout_json_read(one_device(e));
    EXPECT_TRUE(t.at("7").remote);
    EXPECT_TRUE(t.at("7").split);
}

TEST(KvmLayout, OnlyTheFirst64DevicesAndFirst16MonitorsCount) {
    ordered_json devices = ordered_json::object();
    devices["bad"] = "not an object";  // uses up one of the 64
    for (int i = 1; i < 70; ++i) devices[std::to_string(i)] = {{"x", i}, {"y", 0}, {"w", 1}, {"h", 1}};
    const auto t = kvm_layout_json_read(ordered_json{{"devices", devices}});
    EXPECT_EQ(t.size(), 63U);
    EXPECT_TRUE(t.contains("63"));
    EXPECT_FALSE(t.contains("64"));

    ordered_json mons = ordered_json::object();
    mons[""] = ordered_json::object();
    mons[std::string(65, 'a')] = ordered_json::object();
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "é";
    mons[wide] = {{"x", 1.5}};
    for (int i = 0; i < 20; ++i) mons["m" + std::to_string(i)] = ordered_json::object();
    const auto d =
        kvm_layout_json_read(one_device({{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"monitors", mons}}))
            .at("7");
    EXPECT_EQ(d.monitors.size(), 14U);  // 16 counted, the empty and the 65-character keys left out
    EXPECT_EQ(d.monitors.at(wide).x, 1.5);
    EXPECT_FALSE(d.monitors.at(wide).y.has_value());
}

TEST(KvmLayout, OneDeviceInSeveralSpellingsCountsOnceTheFirstInTheDocument) {
    ordered_json devices = ordered_json::object();
    devices["007"] = {{"x", 5}, {"y", 0}, {"w", 1}, {"h", 1}};
    devices["7"] = {{"x", 1}, {"y", 0}, {"w", 1}, {"h", 1}};
    devices["+7"] = {{"x", 2}, {"y", 0}, {"w", 1}, {"h", 1}};
    devices["3"] = {{"x", 3}, {"y", 0}, {"w", 1}, {"h", 1}};
    const auto t = kvm_layout_json_read(ordered_json{{"devices", devices}});
    EXPECT_EQ(t.size(), 2U);
    ASSERT_NE(kvm_layout_find(t, 7), nullptr);
    EXPECT_EQ(kvm_layout_find(t, 7)->x, 5);
    EXPECT_EQ(kvm_layout_device_order(t), (std::vector<std::int64_t>{3, 7}));
}

TEST(KvmLayout, DeviceOrderIsLeftToRightThenTopToBottomThenId) {
    LayoutTable t;
    t["9"] = DeviceLayout{10, 5, 1, 1, {}, false, false};
    t["4"] = DeviceLayout{10, 5, 1, 1, {}, false, false};
    t["2"] = DeviceLayout{10, 0, 1, 1, {}, false, false};
    t["1"] = DeviceLayout{-3, 9, 1, 1, {}, false, false};
    t["x"] = DeviceLayout{-9, 0, 1, 1, {}, false, false};
    t["-5"] = DeviceLayout{20, 0, 1, 1, {}, false, false};
    EXPECT_EQ(kvm_layout_device_order(t), (std::vector<std::int64_t>{1, 2, 4, 9, -5}));
}

TEST(KvmLayout, ScreensFillTheBoxTogether) {
    const DeviceLayout box{100, 50, 400, 120, {}, false, false};
    const auto g = kvm_place_screens(box, {{"a", 0, 0, 1920, 1080}, {"b", 1920, 0, 1920, 1080}});
    ASSERT_EQ(g.rects.size(), 2U);
    EXPECT_EQ(g.rects[0], (PlaneRect{100, 50, 200, 120}));
    EXPECT_EQ(g.rects[1], (PlaneRect{300, 50, 200, 120}));
    EXPECT_EQ(g.bounds, (PixelRect{0, 0, 3840, 1080}));
}

TEST(KvmLayout, SplitMovesOnlyScreensWithBothCoordinates) {
    DeviceLayout box{0, 0, 200, 100, {}, true, false};
    box.monitors["a"] = MonitorLayout{500.0, std::nullopt, true};
    box.monitors["b"] = MonitorLayout{700.0, 30.0, false};
    const auto g = kvm_place_screens(box, {{"a", 0, 0, 100, 100}, {"b", 100, 0, 100, 100}});
    EXPECT_EQ(g.rects[0], (PlaneRect{0, 0, 100, 100}));
    EXPECT_EQ(g.rects[1], (PlaneRect{700, 30, 100, 100}));
    EXPECT_EQ(g.include, (std::vector<bool>{true, false}));
    // The excluded screen is never the entry point.
    EXPECT_EQ(kvm_geometry_centre(g), (std::pair<std::int32_t, std::int32_t>{50, 50}));
}

TEST(KvmLayout, NoUsableScreenGivesOneVirtualScreenFillingTheBox) {
    const auto g = kvm_place_screens(DeviceLayout{3, 4, 20, 10, {}, false, false}, {{"a", 0, 0, 0, 900}});
    ASSERT_EQ(g.screens.size(), 1U);
    EXPECT_EQ(g.screens[0], (PixelRect{0, 0, 200, 100}));
    EXPECT_EQ(g.rects[0], (PlaneRect{3, 4, 20, 10}));
}

TEST(KvmLayout, EqualAreasEnterTheLaterScreen) {
    const auto g = kvm_place_screens(DeviceLayout{0, 0, 10, 10, {}, false, false},
                                     {{"a", 0, 0, 101, 100}, {"b", 101, 0, 100, 101}});
    EXPECT_EQ(kvm_geometry_centre(g), (std::pair<std::int32_t, std::int32_t>{151, 50}));
}

}  // namespace layout_test
}  // namespace velorn::core::kvm::ctl
