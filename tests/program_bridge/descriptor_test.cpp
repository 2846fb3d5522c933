// The signed bridge descriptor for this system, and the admission of calls under it.

#include <gtest/gtest.h>

#include "app/src/programs/bridge/descriptor.hpp"

namespace velorn::app::programs::bridge {
namespace descriptor_test {

using OJson = nlohmann::ordered_json;

OJson base() {
    return OJson::parse(R"({"source":"background","protocol":"jsonl-v1","transport":"unix","path":"runtime:app/x.sock",
                           "methods":[{"name":"list","readOnly":true}]})");
}

TEST(BridgeDescriptor, FirstBadMemberIsNamed) {
    struct Case {
        const char* patch;  // merged over base()
        const char* key;    // empty: accepted
    } cases[] = {
        {R"({})", ""},
        {R"({"source":"other"})", "compat.bridge.source"},
        {R"({"protocol":"jsonl-v2"})", "compat.bridge.protocol"},
        {R"({"transport":"pipe","pipe":"\\\\.\\pipe\\app"})", "compat.bridge.transport"},
        {R"({"transport":"smoke"})", "compat.bridge.transport"},
        {R"({"path":"/run/a/b/c.sock"})", "compat.bridge.path"},
        {R"({"path":"/run/../x.sock"})", "compat.bridge.path"},
        {R"({"path":"/tmp/x.sock"})", "compat.bridge.path"},
        {R"({"path":"/run/app.socket"})", "compat.bridge.path"},
        {R"({"path":"/run/app.sock"})", ""},
        {R"({"transport":"http","port":8080})", ""},
        {R"({"transport":"http","port":1023})", "compat.bridge.port"},
        {R"({"transport":"http","port":8080,"portFile":"a.json"})", "compat.bridge.port"},
        {R"({"transport":"http"})", "compat.bridge.port"},
        {R"({"transport":"http","portFile":"a/../b.json"})", "compat.bridge.portFile"},
        {R"({"transport":"http","portFile":"a.json","handshake":"env"})", ""},
        {R"({"transport":"http","port":8080,"handshake":"file"})", "compat.bridge.handshake"},
        {R"({"transport":"http","port":8080,"handshake":5})", ""},
        {R"({"source":"service","transport":"http","port":8080})", "compat.bridge.transport"},
        {R"({"methods":[]})", "compat.bridge.methods"},
        {R"({"methods":[{"name":"list","readOnly":true},{"name":"list","readOnly":false}]})", "compat.bridge.methods[1].name"},
        {R"({"methods":[{"name":"Get","readOnly":true}]})", "compat.bridge.methods[0].name"},
        {R"({"methods":[5]})", "compat.bridge.methods[0].name"},
        {R"({"methods":[{"name":"a"}]})", "compat.bridge.methods[0].readOnly"},
        {R"({"methods":[{"name":"a","readOnly":true,"rateLimitPerMin":0}]})", "compat.bridge.methods[0].rateLimitPerMin"},
        {R"({"methods":[{"name":"a","readOnly":true,"rateLimitPerMin":601}]})", "compat.bridge.methods[0].rateLimitPerMin"},
        {R"({"methods":[{"name":"a","readOnly":true,"rateLimitPerMin":600}]})", ""},
        {R"({"methods":[{"name":"a","readOnly":true,"remote":"yes"}]})", "compat.bridge.methods[0].remote"},
        {R"({"hello":"{\"a\":1}"})", ""},
        {R"({"hello":[1]})", "compat.bridge.hello"},
        {R"({"hello":"not json"})", "compat.bridge.hello"},
        {R"({"hello":null})", ""},
    };
    for (const auto& c : cases) {
        auto d = base();
        d.merge_patch(OJson::parse(c.patch));
        const auto r = program_bridge_descriptor_read(d, "linux");
        if (std::string(c.key).empty()) EXPECT_TRUE(r) << c.patch << " " << (r ? "" : r.error());
        else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.key) << c.patch;
    }
    auto methods = OJson::array();
    for (int i = 0; i < 33; ++i) methods.push_back({{"name", "m" + std::to_string(i)}, {"readOnly", true}});
    auto d = base();
    d["methods"] = methods;
    EXPECT_EQ(program_bridge_descriptor_read(d, "linux").error(), "compat.bridge.methods");
    d = base();
    d["hello"] = {{"pad", std::string(1'020, 'x')}};
    EXPECT_EQ(program_bridge_descriptor_read(d, "linux").error(), "compat.bridge.hello");
}

TEST(BridgeDescriptor, DefaultsOfMethodsAndHandshakes) {
    auto d = base();
    d["methods"] = OJson::parse(R"([{"name":"r","readOnly":true},{"name":"w","readOnly":false,"remote":true}])");
    const auto r = program_bridge_descriptor_read(d, "linux");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->methods[0], (BridgeMethod{"r", 120, true, false}));
    EXPECT_EQ(r->methods[1], (BridgeMethod{"w", 30, false, true}));
    EXPECT_TRUE(r->background);
    d = base();
    d["transport"] = "http";
    d["portFile"] = "app.json";
    EXPECT_EQ(std::get<HttpBridge>(program_bridge_descriptor_read(d, "linux")->endpoint),
              (HttpBridge{std::nullopt, "app.json", false}));
}

TEST(BridgeDescriptor, InstalledRecordOfAnotherSystem) {
    programs::installed::Installed rec;
    rec.platform = "macos-arm64";
    rec.bridge = base();
    EXPECT_EQ(installed_bridge_descriptor(rec).error().message, "Kurulu paket bu sisteme ait değil");
    rec.platform = "linux-x86_64";
    rec.bridge.reset();
    EXPECT_EQ(installed_bridge_descriptor(rec).error().message, "Programın köprüsü yok (compat.bridge)");
    rec.bridge = base();
    (*rec.bridge)["protocol"] = "x";
    EXPECT_EQ(installed_bridge_descriptor(rec).error().message, "köprü bildirimi geçersiz: compat.bridge.protocol");
}

TEST(BridgeAdmission, WriteMethodsAndLimits) {
    auto d = base();
    d["methods"] = OJson::parse(R"([{"name":"list","readOnly":true,"rateLimitPerMin":2},{"name":"put","readOnly":false}])");
    const auto desc = *program_bridge_descriptor_read(d, "linux");
    RateWindowTable table;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto call = [&](const std::string& prefix, const std::string& m, CallSide side, Gesture g, auto at) {
        return program_call_rate_limited(desc, prefix, m, nullptr, side, g, table, at);
    };
    EXPECT_EQ(call("p", "put", CallSide::Background, Gesture::Given, t0).error().message,
              "Yazma yöntemleri arka plandan çağrılamaz");
    EXPECT_EQ(call("p", "put", CallSide::Foreground, Gesture::None, t0).error().code, "gesture_required");
    EXPECT_TRUE(call("p", "put", CallSide::Foreground, Gesture::Given, t0));
    EXPECT_EQ(call("p", "nope", CallSide::Foreground, Gesture::Given, t0).error().message,
              "nope: programın imzalı köprü listesinde yok");
    EXPECT_TRUE(call("p", "list", CallSide::Background, Gesture::None, t0));
    EXPECT_TRUE(call("p", "list", CallSide::Background, Gesture::None, t0 + std::chrono::seconds(1)));
    EXPECT_EQ(call("p", "list", CallSide::Background, Gesture::None, t0 + std::chrono::seconds(2)).error(),
              (BridgeError{"rate_limited", "list: dakikada en çok 2"}));
    EXPECT_TRUE(call("q", "list", CallSide::Background, Gesture::None, t0 + std::chrono::seconds(2)));
    EXPECT_TRUE(call("p", "list", CallSide::Background, Gesture::None, t0 + std::chrono::seconds(60)));
    const auto a = call("r", "list", CallSide::Background, Gesture::None, t0);
    const auto b = call("r", "list", CallSide::Background, Gesture::None, t0);
    EXPECT_NE(a->id, b->id);
}

}  // namespace descriptor_test
}  // namespace velorn::app::programs::bridge
