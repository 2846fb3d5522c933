// The chooser's picks and the grant cap, on ports the test lists (no port is opened).

#include <gtest/gtest.h>

#include "tests/support/hw_fixture.hpp"
#include "tests/support/peer_injection.hpp"

namespace velorn::test_ext_hw {
namespace {

class ChooserTest : public HwTest {
  protected:
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

    void SetUp() override {
        HwTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hw->now = [this] { return now; };
        for (int i = 0; i < 20; ++i) ports.push_back({"/dev/ttyX" + std::to_string(100 + i), "other", {}, {}, "", ""});
    }
    OJson list(const std::string& kind = "serial") {
        const auto a = call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", kind}, {"filters", nullptr}});
        EXPECT_TRUE(a.resolved) << a.json;
        return json(a);
    }
    test::CallAnswer choose_pick(const OJson& pick, const std::string& owner) {
        return call("ext_hw_choose", OJson{{"extId", "acme.hw"}, {"owner", owner}, {"pick", pick}});
    }
};

TEST_F(ChooserTest, PicksExpireAndAreUsedOnce) {
    const auto first = list();
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first[0]["name"], "ttyX100");
    EXPECT_EQ(first[0]["pick"].get<std::string>().size(), 35u);
    // A new listing of the kind replaces the earlier picks.
    const auto second = list();
    EXPECT_EQ(json(choose_pick(first[0]["pick"], page))["code"], "pick_expired");
    // A refused owner does not use the pick up.
    EXPECT_EQ(json(choose_pick(second[0]["pick"], ""))["message"], "owner geçersiz");
    EXPECT_EQ(json(choose_pick(second[0]["pick"], "nope"))["code"], "ui_only");
    now += std::chrono::seconds(299);
    const auto h = choose_pick(second[0]["pick"], page);
    ASSERT_TRUE(h.resolved) << h.json;
    EXPECT_TRUE(json(h)["id"].get<std::string>().starts_with("sp_"));
    EXPECT_EQ(json(h)["id"].get<std::string>().size(), 19u);
    EXPECT_EQ(json(choose_pick(second[0]["pick"], page))["code"], "pick_expired");
    now += std::chrono::seconds(1);
    EXPECT_EQ(json(choose_pick(second[1]["pick"], page))["code"], "pick_expired");
    // Another extension's window may not list or choose for it.
    const auto other = call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "serial"}, {"filters", nullptr}},
                            "pip-acme_plain");
    EXPECT_EQ(json(other)["message"], "yalnız ana pencere");
    EXPECT_EQ(json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "Serial"}, {"filters", nullptr}}))["message"],
              "geçersiz tür");
}

// While a peer's input is injected here, a pick grants nothing and stays for the user's own click.
TEST_F(ChooserTest, APickWaitsWhileAPeerDrivesTheInput) {
    const auto rows = list();
    ASSERT_FALSE(rows.empty());
    auto injecting = velorn::test::start_peer_injection();
    ASSERT_TRUE(injecting) << injecting.error().text();
    const auto held = choose_pick(rows[0]["pick"], page);
    EXPECT_FALSE(held.resolved);
    EXPECT_EQ(json(held)["code"], "remote_input");
    injecting->finish();
    const auto h = choose_pick(rows[0]["pick"], page);
    ASSERT_TRUE(h.resolved) << h.json;
    EXPECT_TRUE(json(h)["id"].get<std::string>().starts_with("sp_"));
}

TEST_F(ChooserTest, SixteenGrantsAndTheOldestClosedGoes) {
    const auto other_page = frame_key("acme.hw");
    std::vector<std::string> ids;
    for (int i = 0; i < 17; ++i) {
        const auto rows = list();
        const auto h = choose_pick(rows[i]["pick"], i % 2 ? page : other_page);
        if (i < 16) {
            ASSERT_TRUE(h.resolved) << i << h.json;
            ids.push_back(json(h)["id"].get<std::string>());
            continue;
        }
        // The 17th evicts the oldest closed grant, which belonged to the other page.
        ASSERT_TRUE(h.resolved) << h.json;
    }
    const auto left = json(call("ext_call", OJson{{"extId", "acme.hw"}, {"method", "serial.getDevices"},
                                                  {"args", OJson::object()}, {"owner", other_page}}));
    ASSERT_EQ(left.size(), 8u);  // eight before, one evicted, one new
    for (const auto& g : left) EXPECT_NE(g["id"], ids[0]);
    // Choosing a device the page already holds answers its grant.
    const auto rows = list();
    EXPECT_EQ(json(choose_pick(rows[1]["pick"], page))["id"], ids[1]);
}

}  // namespace
}  // namespace velorn::test_ext_hw

namespace velorn::test_ext_hw {
namespace {

// Sixteen open ports: a seventeenth choice is refused. The ports stay open through tear-down.
TEST_F(HwTest, SixteenOpenGrantsRefuseAnother) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < 17; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ASSERT_FALSE(ptys.back()->path.empty());
        ports.push_back({ptys.back()->path, "usb", 1, static_cast<std::uint16_t>(i), "", "P" + std::to_string(100 + i)});
    }
    for (int i = 0; i < 16; ++i) {
        const auto h = choose("P" + std::to_string(100 + i));
        ASSERT_TRUE(h.is_object());
        const auto opened = hw_call("serial.open", OJson{{"id", h["id"]}, {"options", {{"baudRate", 9600}}}});
        ASSERT_TRUE(opened.resolved) << opened.json;
    }
    const auto rows = json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "serial"}, {"filters", nullptr}}));
    OJson pick;
    for (const auto& r : rows)
        if (r["name"].get<std::string>().starts_with("P116")) pick = r["pick"];
    const auto refused = call("ext_hw_choose", OJson{{"extId", "acme.hw"}, {"owner", page}, {"pick", pick}});
    EXPECT_EQ(json(refused)["code"], "too_many");
    EXPECT_EQ(json(refused)["message"], "En çok 16 cihaz");
    EXPECT_EQ(json(call("ext_hw_active")).size(), 16u);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(::write(ptys[i]->master, "x", 1), 1);
}

}  // namespace
}  // namespace velorn::test_ext_hw
