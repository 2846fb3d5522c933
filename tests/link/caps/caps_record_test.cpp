#include "core/src/link/caps_registry/caps_record.hpp"

#include <gtest/gtest.h>

namespace velorn::core::link::caps_registry {
namespace {

PlatformInfo linux_box() { return {"linux", "6.1.0", "x86_64", "x11", std::nullopt, "intel"}; }

TEST(CapsRecordOutput, WritesTheMembersInOrderWithoutBlanks) {
    CapsRecord r{1, "0.3.9", linux_box(), {}, -5};
    EXPECT_EQ(write_app_info(r).value(),
              R"({"schema":1,"appVersion":"0.3.9","platform":{"os":"linux","osVersion":"6.1.0","arch":"x86_64",)"
              R"("session":"x11","desktop":null,"gpu":"intel"},"features":{},"checkedAt":-5})");
}

TEST(CapsRecordOutput, WritesEachCapStateAndTheMapInFeatureOrder) {
    CapsRecord r{1, "0.3.9", {"linux", "", "aarch64", {}, {}, {}}, {}, 1700000000000};
    r.features[CapKey::ScreenView] = CapSupported{{{"z", "1"}, {"a", "2"}}};
    r.features[CapKey::TransportRtc] = CapUnsupported{{"no_gpu", {}}, std::nullopt};
    r.features[CapKey::MicVirtual] = CapNeedsPermission{{"perm", {{"k", "v"}}}, {Fix::Kind::Docs, "https://x"}};
    r.features[CapKey::DriveMount] = CapDisabled{CapDisabled::By::Policy};
    r.features[CapKey::ClipText] = CapChecking{};
    r.features[CapKey::AudioPlay] = CapUnsupported{{"x", {}}, Fix{Fix::Kind::RestartPortal, ""}};
    const std::string features = caps_map_to_json(r.features).dump();
    EXPECT_EQ(features,
              R"({"transport_rtc":{"state":"unsupported","reason":{"code":"no_gpu","params":{}},"fix":null},)"
              R"("clip_text":{"state":"checking"},)"
              R"("audio_play":{"state":"unsupported","reason":{"code":"x","params":{}},"fix":{"kind":"restart_portal"}},)"
              R"("screen_view":{"state":"supported","detail":{"a":"2","z":"1"}},)"
              R"("mic_virtual":{"state":"needs_permission","reason":{"code":"perm","params":{"k":"v"}},)"
              R"("fix":{"kind":"docs","url":"https://x"}},)"
              R"("drive_mount":{"state":"disabled","by":"policy"}})");
    EXPECT_TRUE(write_app_info(r).value().find(R"("features":)" + features) != std::string::npos);
}

TEST(CapsRecordOutput, RefusesTextThatIsNotUtf8) {
    CapsRecord r{1, "\xff", linux_box(), {}, 0};
    EXPECT_EQ(write_app_info(r).error().code, "serialize");
}

TEST(LinkCapsEvent, NamesTheDeviceOrNull) {
    std::vector<std::pair<std::string, std::string>> got;
    const ctx::Emitter emit = [&](std::string_view name, const nlohmann::json& payload) {
        got.emplace_back(std::string(name), payload.dump());
    };
    emit_link_caps(emit, std::nullopt);
    emit_link_caps(emit, 42);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("link:caps"), std::string(R"({"deviceId":null})")));
    EXPECT_EQ(got[1].second, R"({"deviceId":42})");
    emit_link_caps(ctx::Emitter{}, 1);  // no emitter: nothing happens
}

}  // namespace
}  // namespace velorn::core::link::caps_registry
