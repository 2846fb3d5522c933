// Rows of the KVM device list from hostile service entries: ids and keys of the wrong form, caps and
// screens that fall back whole, and this device's judgement of each peer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/device_rows.hpp"

namespace kvm_device_rows_test {
namespace {

using namespace velorn::core;
using nlohmann::json;

ctx::Key32 key_filled(std::uint8_t b) {
    ctx::Key32 k{};
    k.fill(b);
    return k;
}

struct Judged {
    std::vector<std::int64_t> pin_checked;
    kvm::session::DeviceRowJudge judge;
    explicit Judged(kvm::session::KeyState answer = kvm::session::KeyState::Same) {
        judge.self_id = 11;
        judge.pin_check = [this, answer](std::int64_t id, const std::string&, const ctx::Key32&) {
            pin_checked.push_back(id);
            return answer;
        };
        judge.input_granted = [](std::int64_t id) { return id == 22; };
    }
};

TEST(KvmDeviceRows, EntriesWithoutAnIntegerIdAreLeftOut) {
    const json left_out[] = {
        json::array({1}), json("x"), json(nullptr), json::object(),
        json{{"deviceId", "22"}}, json{{"deviceId", 22.0}}, json{{"deviceId", 1.5}}, json{{"deviceId", true}},
        json{{"deviceId", 9223372036854775808ull}}, json{{"deviceId", nullptr}},
    };
    Judged j;
    for (const auto& e : left_out) EXPECT_FALSE(kvm::session::kvm_device_row(e, j.judge)) << e.dump();
    EXPECT_TRUE(kvm::session::kvm_device_row(json{{"deviceId", -9223372036854775807ll - 1}}, j.judge));
    EXPECT_TRUE(j.pin_checked.empty());
}

TEST(KvmDeviceRows, AFullRowInItsOrder) {
    Judged j;
    const ctx::Key32 key = key_filled(3);
    const json entry = {{"deviceId", 22}, {"publicKey", grants::key_text(key)}, {"name", "desk"},
                        {"online", true}, {"hasLayout", false}, {"extra", {{"x", 1}}},
                        {"caps", {{"controllable", true}, {"platform", "linux"}, {"protoVer", 4294967295ull}}},
                        {"screens", json::array({{{"id", "s1"}, {"w", 1920}, {"h", 1080}},
                                                 json::array({7, 800, 600, -800, 0, 125})})}};
    auto row = kvm::session::kvm_device_row(entry, j.judge);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row,
              R"({"deviceId":22,"name":"desk","platform":"linux","online":true,)"
              R"("caps":{"control":false,"controllable":true,"platform":"linux","protoVer":4294967295},)"
              R"("screens":[{"id":"s1","w":1920,"h":1080,"x":0,"y":0,"scalePct":0},)"
              R"({"id":7,"w":800,"h":600,"x":-800,"y":0,"scalePct":125}],)"
              R"("isThis":false,"pinned":true,"keyChanged":false,"inputGranted":true,"fingerprint":")" +
                  grants::kvm_key_fingerprint(key) + R"(","hasLayout":false})");
    EXPECT_EQ(j.pin_checked, (std::vector<std::int64_t>{22}));
}

TEST(KvmDeviceRows, HostileMembersFallBack) {
    const auto good_key = grants::key_text(key_filled(5));
    const struct {
        const char* name;
        json entry;
        json expect;  // members of the row that must hold these values
    } cases[] = {
        {"KeyNotBase64", {{"deviceId", 22}, {"publicKey", "!!"}}, {{"pinned", false}, {"fingerprint", ""}}},
        {"KeyShort", {{"deviceId", 22}, {"publicKey", good_key.substr(0, 40) + "AA=="}}, {{"pinned", false}}},
        {"KeyNotText", {{"deviceId", 22}, {"publicKey", 5}}, {{"pinned", false}}},
        {"ThisDevice", {{"deviceId", 11}, {"publicKey", good_key}},
         {{"isThis", true}, {"pinned", false}, {"inputGranted", false}}},
        {"CapsWrongType", {{"deviceId", 22}, {"caps", {{"control", 1}, {"platform", "mac"}}}},
         {{"caps", {{"control", false}, {"controllable", false}, {"platform", ""}, {"protoVer", 0}}}}},
        {"CapsProtoTooBig", {{"deviceId", 22}, {"caps", {{"control", true}, {"protoVer", 4294967296ull}}}},
         {{"caps", {{"control", false}, {"controllable", false}, {"platform", ""}, {"protoVer", 0}}}}},
        {"CapsPositional", {{"deviceId", 22}, {"caps", json::array({true, false, "win"})}},
         {{"caps", {{"control", true}, {"controllable", false}, {"platform", "win"}, {"protoVer", 0}}},
          {"platform", "win"}}},
        {"CapsTooLong", {{"deviceId", 22}, {"caps", json::array({true, false, "win", 1, 2})}},
         {{"caps", {{"control", false}, {"controllable", false}, {"platform", ""}, {"protoVer", 0}}}}},
        {"ScreenOutOfRange", {{"deviceId", 22}, {"screens", json::array({{{"w", 1}}, {{"w", 2147483648ll}}})}},
         {{"screens", json::array()}}},
        {"ScreenFraction", {{"deviceId", 22}, {"screens", json::array({{{"h", 1.5}}})}}, {{"screens", json::array()}}},
        {"ScreenNotObject", {{"deviceId", 22}, {"screens", json::array({5})}}, {{"screens", json::array()}}},
        {"ScreensNotArray", {{"deviceId", 22}, {"screens", {{"w", 1}}}}, {{"screens", json::array()}}},
        {"NameAndOnlineWrong", {{"deviceId", 22}, {"name", 7}, {"online", "yes"}, {"platform", 3}},
         {{"name", ""}, {"online", false}, {"platform", ""}}},
        {"HasLayoutNotBool", {{"deviceId", 22}, {"hasLayout", 1}}, json::object()},
    };
    for (const auto& c : cases) {
        Judged j;
        auto row = kvm::session::kvm_device_row(c.entry, j.judge);
        ASSERT_TRUE(row) << c.name;
        const json parsed = json::parse(*row);
        for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(parsed[k], v) << c.name << " " << k;
        if (std::string(c.name) == "HasLayoutNotBool") {
            EXPECT_FALSE(parsed.contains("hasLayout"));
        }
    }
}

TEST(KvmDeviceRows, AChangedKeyIsShown) {
    Judged j(kvm::session::KeyState::Different);
    auto row = kvm::session::kvm_device_row(json{{"deviceId", 33}, {"publicKey", grants::key_text(key_filled(1))}}, j.judge);
    ASSERT_TRUE(row);
    const json parsed = json::parse(*row);
    EXPECT_EQ(parsed["pinned"], true);
    EXPECT_EQ(parsed["keyChanged"], true);
    EXPECT_EQ(parsed["inputGranted"], false);
}

}  // namespace
}  // namespace kvm_device_rows_test
