#include "core/src/link/caps_registry/cap_read.hpp"

#include <gtest/gtest.h>

namespace caps_read_test {
namespace {

using namespace velorn::core::link::caps_registry;
using nlohmann::json;

struct CapCase {
    const char* text;
    const char* written;  // none: the text does not read
};

TEST(CapRead, ReadsWhatTheWriterWritesAndRefusesTheRest) {
    const CapCase cases[] = {
        {R"({"state":"checking","reason":{"code":"x"}})", R"({"state":"checking"})"},
        {R"({"state":"supported"})", R"({"state":"supported","detail":{}})"},
        {R"({"detail":{"b":"1","a":"2"},"state":"supported"})", R"({"state":"supported","detail":{"a":"2","b":"1"}})"},
        {R"({"state":"supported","detail":{"a":1}})", nullptr},
        {R"({"state":"supported","detail":null})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"kvm_off"}})",
         R"({"state":"unsupported","reason":{"code":"kvm_off","params":{}},"fix":null})"},
        {R"({"state":"unsupported","reason":{"code":"k"},"fix":null})",
         R"({"state":"unsupported","reason":{"code":"k","params":{}},"fix":null})"},
        {R"({"state":"unsupported"})", nullptr},
        {R"({"state":"needs_permission","reason":{"code":"p"},"fix":null})", nullptr},
        {R"({"state":"needs_permission","fix":{"kind":"update_app"}})", nullptr},
        {R"({"state":"needs_permission","reason":{"code":"p","params":{"scope":"user","desktop":"x"}},)"
         R"("fix":{"target":"win:sound","kind":"open_settings"}})",
         R"({"state":"needs_permission","reason":{"code":"p","params":{"desktop":"x","scope":"user"}},)"
         R"("fix":{"kind":"open_settings","target":"win:sound"}})"},
        {R"({"state":"disabled"})", nullptr},
        {R"({"state":"disabled","by":"admin"})", nullptr},
        {R"({"state":"disabled","by":"policy"})", R"({"state":"disabled","by":"policy"})"},
        {R"({"state":"Supported"})", nullptr},
        {R"({"state":"gone"})", nullptr},
        {R"({"state":"checking","state":"checking"})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"a","code":"b"}})", nullptr},
        {R"([])", nullptr},
        {R"(null)", nullptr},
        {R"({"state":"checking"} x)", nullptr},
        // Fixes: the tag anywhere, an index, the kind's member required and a string.
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"url":"https://a","kind":"docs"}})",
         R"({"state":"unsupported","reason":{"code":"d","params":{}},"fix":{"kind":"docs","url":"https://a"}})"},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":"docs"}})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":"docs","url":5}})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":"restart_portal","target":3}})",
         R"({"state":"unsupported","reason":{"code":"d","params":{}},"fix":{"kind":"restart_portal"}})"},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":1,"target":"win:x"}})",
         R"({"state":"unsupported","reason":{"code":"d","params":{}},"fix":{"kind":"open_settings","target":"win:x"}})"},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":8}})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":-1}})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":"Docs","url":"x"}})", nullptr},
        {R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":"update_os","min":"GNOME 45","x":[1]}})",
         R"({"state":"unsupported","reason":{"code":"d","params":{}},"fix":{"kind":"update_os","min":"GNOME 45"}})"},
        {R"({"state":"unsupported","reason":{"code":"d","params":null}})", nullptr},
    };
    for (const auto& c : cases) {
        auto cap = cap_from_text(c.text);
        if (!c.written) {
            EXPECT_FALSE(cap) << c.text;
            continue;
        }
        ASSERT_TRUE(cap) << c.text << ": " << cap.error();
        EXPECT_EQ(cap_to_json_value(*cap).dump(), c.written) << c.text;
    }
}

TEST(CapRead, ErrorsNameTheMissingMemberAndTheVariants) {
    EXPECT_EQ(cap_from_text(R"({"state":"unsupported","reason":{"code":"d"},"fix":{"kind":"docs"}})").error(),
              "fix: missing field `url`");
    EXPECT_NE(cap_from_text(R"({"state":"x"})").error().find("`checking`"), std::string::npos);
    EXPECT_EQ(cap_opt_from_text("null").value(), std::nullopt);
}

// A peer's texts are cut to k_cap_text_bytes on a character boundary, wherever they stand.
TEST(CapRead, CutsLongTextsOnACharacterBoundary) {
    std::string long_text = "a";  // 1 + 2 * 300 bytes: the bound falls inside a character
    for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";
    const std::string cut = long_text.substr(0, k_cap_text_bytes - 1);
    const json l = long_text, c = cut;
    const std::pair<json, json> cases[] = {
        {{{"state", "supported"}, {"detail", {{long_text, long_text}}}},
         {{"state", "supported"}, {"detail", {{cut, c}}}}},
        {{{"state", "unsupported"}, {"reason", {{"code", l}, {"params", {{long_text, l}}}}},
          {"fix", {{"kind", "docs"}, {"url", l}}}},
         {{"state", "unsupported"}, {"reason", {{"code", c}, {"params", {{cut, c}}}}},
          {"fix", {{"kind", "docs"}, {"url", c}}}}},
        {{{"state", "needs_permission"}, {"reason", {{"code", "p"}}}, {"fix", {{"kind", "install_package"}, {"name", l}}}},
         {{"state", "needs_permission"}, {"reason", {{"code", "p"}, {"params", json::object()}}},
          {"fix", {{"kind", "install_package"}, {"name", c}}}}},
    };
    for (const auto& [in, want] : cases) {
        auto cap = cap_from_json(in);
        ASSERT_TRUE(cap) << cap.error();
        EXPECT_EQ(json::parse(cap_to_json_value(*cap).dump()), want) << in.dump();
    }
    auto bad = cap_from_json(json{{"state", long_text}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().find(long_text.substr(0, k_cap_text_bytes + 1)), std::string::npos);
    EXPECT_NE(bad.error().find(cut), std::string::npos);
}

TEST(CapKeyArgument, ReadsExactNamesOnly) {
    EXPECT_EQ(cap_key_from_name(json("screen_view")).value(), CapKey::ScreenView);
    EXPECT_EQ(cap_key_from_name(json("usb_ip_import")).value(), CapKey::UsbIpImport);
    for (const json& bad : {json("Screen_view"), json(""), json("teleport"), json(15), json(nullptr)})
        EXPECT_FALSE(cap_key_from_name(bad)) << bad.dump();
    EXPECT_NE(cap_key_from_name(json("x")).error().find("`usb_ip_import`"), std::string::npos);
}

TEST(PeerRecordRead, KeepsWhatReadsAndSetsTheRestAside) {
    const json v = json::parse(R"({
        "schema": 4294967297, "appVersion": 7, "checkedAt": -3,
        "platform": {"os":"windows","osVersion":"10.0.1","arch":"x86_64","session":null},
        "features": {
            "transport_rtc": {"state":"supported"},
            "teleport": {"state":"supported"},
            "clip_text": {"state":"Supported"}
        }})");
    auto r = caps_record_from_json(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->schema, 1u);
    EXPECT_EQ(r->app_version, "");
    EXPECT_EQ(r->checked_at, -3);
    ASSERT_TRUE(r->platform);
    EXPECT_EQ(r->platform->session, std::nullopt);
    EXPECT_EQ(r->features.size(), 1u);
    EXPECT_TRUE(r->features.contains(CapKey::TransportRtc));
    ASSERT_EQ(r->unknown.size(), 2u);
    EXPECT_EQ(r->unknown.begin()->first, "clip_text");
    EXPECT_EQ(peer_record_to_json(*r).dump(),
              R"({"schema":1,"appVersion":"","platform":{"os":"windows","osVersion":"10.0.1","arch":"x86_64",)"
              R"("session":null,"desktop":null,"gpu":null},"known":{"transport_rtc":{"state":"supported","detail":{}}},)"
              R"("unknown":{"clip_text":{"state":"Supported"},"teleport":{"state":"supported"}},"checkedAt":-3})");
}

TEST(PeerRecordRead, RefusesRecordsWithoutAUsableSchema) {
    for (const char* text : {R"({"schema":"1"})", R"({"schema":-1})", R"({"schema":1.0})", R"([])", R"(null)", R"({})"})
        EXPECT_FALSE(caps_record_from_json(json::parse(text))) << text;
    auto r = caps_record_from_json(json::parse(
        R"({"schema":1,"platform":{"os":"linux","osVersion":"6"},"checkedAt":9223372036854775808})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->platform, std::nullopt);
    EXPECT_EQ(r->checked_at, 0);
    EXPECT_EQ(caps_record_from_json(json::parse(R"({"schema":1,"checkedAt":1.5})"))->checked_at, 0);
}

TEST(PeerRecordRead, AWrittenRecordReadsBackTheSame) {
    CapsRecord rec{1, "0.3.9", {"linux", "6.1.0", "x86_64", "x11", "GNOME", std::nullopt}, {}, 1700000000000};
    rec.features[CapKey::MicSend] = CapNeedsPermission{{"p", {{"a", "b"}}}, {Fix::Kind::RequestPermission, "x"}};
    rec.features[CapKey::DriveMount] = CapUnsupported{{"not_in_build", {}}, std::nullopt};
    auto back = caps_record_from_json(json::parse(write_app_info(rec).value()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->features, rec.features);
    EXPECT_EQ(back->platform, rec.platform);
    EXPECT_EQ(back->checked_at, rec.checked_at);
    EXPECT_TRUE(back->unknown.empty());
}

}  // namespace
}  // namespace caps_read_test
