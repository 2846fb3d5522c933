// The service's device records as the crossing reads them: the screens that fit, reachability by
// key, and the record of one device among odd or repeated ids.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/kvm/ctl/device_records.hpp"
#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace device_records_test {

TEST(KvmDeviceRecords, ScreensStayWhereTheirFarEndsFitAndReachabilityNeedsAKeyThatDecodes) {
    const auto screens = kvm_device_screens(
        {{{"deviceId", 2},
          {"screens",
           {{{"id", "far"}, {"x", 2'147'483'000}, {"y", -2'147'483'000}, {"w", 65'535}, {"h", 65'535}}}}}});
    ASSERT_EQ(screens.at(2).size(), 1U);
    const DeviceScreen& s = screens.at(2)[0];
    EXPECT_EQ((std::array{s.x, s.y, s.w, s.h}), (std::array{1'000'000, -1'000'000, 65'535, 65'535}));

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        bool reachable;
    };
    for (const Case& c : std::vector<Case>{
             {"as listed", [](nlohmann::json&) {}, true},
             {"online not a boolean", [](nlohmann::json& r) { r["online"] = "no"; }, true},
             {"offline", [](nlohmann::json& r) { r["online"] = false; }, false},
             {"closed to control", [](nlohmann::json& r) { r["caps"]["controllable"] = false; }, false},
             {"a key too short", [](nlohmann::json& r) { r["publicKey"] = "AAAA"; }, false},
             {"a key not text", [](nlohmann::json& r) { r["publicKey"] = 7; }, false},
             {"no key", [](nlohmann::json& r) { r.erase("publicKey"); }, false},
             {"not an object", [](nlohmann::json& r) { r = "device"; }, false},
         }) {
        nlohmann::json r = kvm::ctl::testing::device_record(3, 100, 100);
        c.change(r);
        EXPECT_EQ(kvm_record_reachable(r), c.reachable) << c.name;
    }
}

// Screens a hostile list may hold: only the first 16 entries count, and of those only the ones with
// four integer coordinates and a size of 1 to 65,535 pixels each way; overlapping ones stay.
TEST(KvmDeviceRecords, ImpossibleScreensAreLeftOutAndThousandsStopAtSixteen) {
    const auto screen = [](nlohmann::json w, nlohmann::json h) {
        return nlohmann::json{{"id", "s"}, {"x", 0}, {"y", 0}, {"w", std::move(w)}, {"h", std::move(h)}};
    };
    struct Case {
        const char* name;
        nlohmann::json screen;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{{"ordinary", screen(1920, 1080), true},
                                           {"one pixel", screen(1, 1), true},
                                           {"largest", screen(65'535, 65'535), true},
                                           {"zero wide", screen(0, 1080), false},
                                           {"zero high", screen(1920, 0), false},
                                           {"negative", screen(-1920, -1080), false},
                                           {"too wide", screen(65'536, 1080), false},
                                           {"past 32 bits", screen(4'294'967'296LL, 1080), false},
                                           {"fractional", screen(1920.5, 1080), false},
                                           {"text", screen("1920", 1080), false},
                                           {"missing y", {{"x", 0}, {"w", 10}, {"h", 10}}, false},
                                           {"not an object", nlohmann::json::array({1, 2, 3, 4}), false}}) {
        nlohmann::json r = kvm::ctl::testing::device_record(3, 100, 100);
        r["screens"] = nlohmann::json::array({c.screen});
        EXPECT_EQ(kvm_device_screens({r}).at(3).size(), c.kept ? 1U : 0U) << c.name;
    }
    nlohmann::json many = kvm::ctl::testing::device_record(3, 100, 100);
    many["screens"] = nlohmann::json::array();
    many["screens"].push_back(screen(0, 0));  // an impossible one still takes a place
    for (int i = 0; i < 5000; ++i) many["screens"].push_back(screen(100, 100));
    EXPECT_EQ(kvm_device_screens({many}).at(3).size(), 15U);
    many["screens"] = "not a list";
    EXPECT_TRUE(kvm_device_screens({many}).at(3).empty());
}

// A list that names one device twice is read as its first record alone, for the screens as for the
// rest; ids that are no signed 64-bit number name no device.
TEST(KvmDeviceRecords, OneDeviceListedTwiceIsItsFirstRecordAndOddIdsNameNone) {
    nlohmann::json second = kvm::ctl::testing::device_record(3, 640, 480);
    second["online"] = false;
    const std::vector<nlohmann::json> twice{kvm::ctl::testing::device_record(3, 1280, 1024), second};
    const auto screens = kvm_device_screens(twice);
    ASSERT_EQ(screens.at(3).size(), 1U);
    EXPECT_EQ(screens.at(3)[0].w, 1280);
    ASSERT_NE(kvm_record_of(twice, 3), nullptr);
    EXPECT_TRUE(kvm_record_reachable(*kvm_record_of(twice, 3)));

    for (const nlohmann::json& id : {nlohmann::json(18'446'744'073'709'551'615ULL),
                                     nlohmann::json(9'223'372'036'854'775'809ULL), nlohmann::json("3"),
                                     nlohmann::json(3.0), nlohmann::json(nullptr)}) {
        nlohmann::json r = kvm::ctl::testing::device_record(3, 100, 100);
        r["deviceId"] = id;
        const std::vector<nlohmann::json> list{r};
        EXPECT_TRUE(kvm_device_screens(list).empty()) << id.dump();
        EXPECT_EQ(kvm_record_of(list, -1), nullptr) << id.dump();
        EXPECT_EQ(kvm_record_of(list, 3), nullptr) << id.dump();
        EXPECT_EQ(kvm_record_of(list, std::numeric_limits<std::int64_t>::min() + 1), nullptr) << id.dump();
    }
}

}  // namespace device_records_test
}  // namespace velorn::core::kvm::ctl
