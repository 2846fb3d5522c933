#include <gtest/gtest.h>

#include "app/src/ext/bridge/frames.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace dispatch_test {

// The outcome's JSON: the result, or the bridge error record.
struct Expect {
    bool resolved;
    std::string json;
};

void expect_answer(const test::CallAnswer& a, const Expect& e, const std::string& what) {
    EXPECT_EQ(a.resolved, e.resolved) << what << ": " << a.json;
    EXPECT_EQ(a.json, e.json) << what;
}

TEST_F(BridgeTest, GatesInTheirOrder) {
    const std::string pip = app::ext::ext_window_label("acme.bridge");
    struct Case {
        std::string label, ext, method;
        OJson args;
        OJson facts;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"main", "acme.none", "info", nullptr, {}, {false, R"j({"code":"not_installed","message":"Uzantı kurulu değil"})j"}},
        {"main", "acme.stopped", "nope", nullptr, {}, {false, R"j({"code":"blocked","message":"kötü amaçlı"})j"}},
        {"main", "acme.stopped", "info", nullptr, {{"secure", true}},
         {false, R"j({"code":"disabled","message":"Uzantı durduruldu"})j"}},
        {"pip-acme_plain", "acme.bridge", "info", nullptr, {},
         {false, R"j({"code":"forbidden","message":"yalnız ana pencere"})j"}},
        {pip, "acme.bridge", "info", nullptr, {{"secure", true}},
         {false, R"j({"code":"forbidden","message":"güvenli oturum PiP penceresinde açılmaz"})j"}},
        {"main", "acme.plain", "Info", nullptr, {}, {false, R"j({"code":"unknown_method","message":"bilinmeyen yöntem: Info"})j"}},
        {"main", "acme.plain", "ui.close", nullptr, {}, {false, R"j({"code":"unknown_method","message":"bilinmeyen yöntem: ui.close"})j"}},
        {"main", "acme.plain", "files.nothing", nullptr, {},
         {false, R"j({"code":"unknown_method","message":"bilinmeyen yöntem: files.nothing"})j"}},
        {"main", "acme.plain", "clipboard.readText", nullptr, {},
         {false, R"j({"code":"permission_required","message":"Bu işlem için clipboard.read izni gerekli","permission":"clipboard.read"})j"}},
        // Declared but granted false.
        {"main", "acme.bridge", "usb.open", nullptr, {},
         {false, R"j({"code":"permission_required","message":"Bu işlem için usb izni gerekli","permission":"usb"})j"}},
        // files.write implies files.read.
        {"main", "acme.bridge", "files.list", nullptr, {},
         {false, R"j({"code":"bad_request","message":"root gerekli"})j"}},
        {"main", "acme.bridge", "files.write", nullptr, {},
         {false, R"j({"code":"bad_request","message":"seçilen klasörün kendisi değiştirilemez"})j"}},
        {"main", "acme.bridge", "location.get", nullptr, {},
         {false, R"j({"code":"ui_only","message":"location.get yalnız arayüzden çağrılır"})j"}},
        {"main", "acme.plain", "wakeLock.request", nullptr, {},
         {false, R"j({"code":"permission_required","message":"Bu işlem için wakeLock izni gerekli","permission":"wakeLock"})j"}},
        {"main", "acme.plain", "addons.list", nullptr, {},
         {true, "[]"}},
        {"main", "acme.plain", "server", OJson{{"method", "post"}, {"path", "cloud/files/abc/share/"}},
         {}, {false, R"j({"code":"permission_required","message":"Bu işlem için velorn.cloud.share izni gerekli","permission":"velorn.cloud.share"})j"}},
        {"main", "acme.plain", "net.fetch", OJson::object(), {},
         {false, R"j({"code":"permission_required","message":"Bu işlem için net izni gerekli","permission":"net"})j"}},
        // Secure session.
        {"main", "acme.bridge", "notify", nullptr, {{"secure", true}},
         {false, R"j({"code":"secure_session","message":"Güvenli oturumda kapalı: notify (Güvenli Alan dosyası açıkken uygulama sunucuya, internete ve kalıcı depolamaya erişemez)"})j"}},
        {"main", "acme.bridge", "clipboard.writeText", OJson{{"text", "x"}}, {{"secure", true}},
         {false, R"j({"code":"confirmation_required","message":"Kullanıcı onayı gerekli"})j"}},
        {"main", "acme.bridge", "clipboard.writeText", OJson{{"text", "x"}}, {{"secure", true}, {"confirmed", true}},
         {true, "null"}},
        {"main", "acme.bridge", "server", OJson{{"path", "handles/vls_1/../x"}}, {{"secure", true}},
         {false, R"j({"code":"bad_request","message":"geçersiz yol"})j"}},
    };
    for (const auto& c : cases) expect_answer(ext_call(c.ext, c.method, c.args, c.facts, c.label), c.expect, c.method);
}

TEST_F(BridgeTest, ReservedMembersComeOnlyFromTheShellPage) {
    const std::string key = frame_key("acme.bridge");
    const std::string other = frame_key("acme.plain");
    const std::string ui_only = R"j({"code":"ui_only","message":"Bu yöntem yalnız uygulama sayfasından çağrılır"})j";
    // Past the page-caller check the method reads its own arguments.
    const std::string passed = R"j({"code":"bad_request","message":"url gerekli"})j";
    struct Case {
        OJson args;
        OJson facts;
        std::string answer;
    };
    const std::vector<Case> cases = {
        // A frame that names a live key itself gets nowhere: its members are dropped.
        {OJson{{"url", "https://a.example.org"}, {"__owner", key}}, {}, ui_only},
        {OJson{{"__owner", key}, {"__gesture", true}, {"__vlConfirmed", true}}, {}, ui_only},
        {nullptr, {{"owner", key}}, passed},
        {OJson{{"__owner", "forged"}}, {{"owner", key}}, passed},
        // The key of another extension's frame is not this extension's page.
        {nullptr, {{"owner", other}}, ui_only},
    };
    for (const auto& c : cases) expect_answer(ext_call("acme.bridge", "browser.open", c.args, c.facts), {false, c.answer}, c.args.dump());

    // A confirmation written by the frame itself does not open a secure-session write.
    expect_answer(ext_call("acme.bridge", "clipboard.writeText", OJson{{"text", "x"}, {"__vlConfirmed", true}},
                           {{"secure", true}}),
                  {false, R"j({"code":"confirmation_required","message":"Kullanıcı onayı gerekli"})j"}, "secure");
    EXPECT_FALSE(board->text());

    // A hidden page, a widget.
    ASSERT_TRUE(call("ext_frame_visible", OJson{{"extId", "acme.bridge"}, {"key", key}, {"visible", false}}).resolved);
    expect_answer(ext_call("acme.bridge", "browser.open", nullptr, {{"owner", key}}),
                  {false, R"j({"code":"ui_only","message":"Bu yöntem yalnız uygulama sayfası görünürken çağrılır"})j"},
                  "hidden");
    const std::string widget = frame_key("acme.bridge", "widget");
    expect_answer(ext_call("acme.bridge", "browser.open", nullptr, {{"owner", widget}}),
                  {false, R"j({"code":"ui_only","message":"Bu yöntem yalnız uygulama sayfasından çağrılır (widget ve pencere içi görünümde kapalı)"})j"},
                  "widget");
}

TEST_F(BridgeTest, InfoSettingsLogAndClipboard) {
    expect_answer(ext_call("acme.bridge", "info", nullptr),
                  {true, R"j({"id":"acme.bridge","version":"1.0.0","trust":"verified","dev":false,"grants":{"clipboard.read":true,"clipboard.write":true,"usb":false,"browser.open":true,"location.precise":true,"files.write":true,"net":true,"notifications":true},"appVersion":"0.3.9","owner":null})j"},
                  "info");
    expect_answer(ext_call("acme.bridge", "settings.get", OJson::array()), {true, R"j({"theme":"dark","size":2})j"},
                  "settings");
    expect_answer(ext_call("acme.bridge", "log", OJson{{"msg", 5}}), {true, "null"}, "log");

    expect_answer(ext_call("acme.bridge", "clipboard.readText", nullptr), {true, "null"}, "empty clipboard");
    expect_answer(ext_call("acme.bridge", "clipboard.writeText", OJson{{"text", " a "}}), {true, "null"}, "write");
    EXPECT_EQ(board->text(), " a ");
    expect_answer(ext_call("acme.bridge", "clipboard.readText", nullptr), {true, R"j(" a ")j"}, "read");
    expect_answer(ext_call("acme.bridge", "clipboard.writeText", OJson{{"text", "   "}}), {true, "null"}, "blanks");
    expect_answer(ext_call("acme.bridge", "clipboard.readText", nullptr), {true, "null"}, "only blanks");
    expect_answer(ext_call("acme.bridge", "clipboard.writeText", OJson{{"text", std::string(1'048'576, 'x')}}),
                  {true, "null"}, "1 MiB");
    expect_answer(ext_call("acme.bridge", "clipboard.writeText", OJson{{"text", std::string(524'289, 'x') + std::string(524'288, 'y').replace(0, 2, "\xc3\xa7")}}),
                  {false, R"j({"code":"bad_request","message":"metin 1 MB'tan büyük"})j"}, "past 1 MiB");
    expect_answer(ext_call("acme.bridge", "clipboard.writeText", OJson{{"text", 5}}),
                  {false, R"j({"code":"bad_request","message":"text gerekli"})j"}, "no text");
}

TEST_F(BridgeTest, CommandLayerRefusesCallsWithoutTheirMembers) {
    for (const char* body : {R"j({"method":"info","args":null})j", R"j({"extId":"acme.bridge","args":null})j",
                             R"j({"extId":"acme.bridge","method":"info"})j", R"j({"extId":5,"method":"info","args":null})j"}) {
        const auto a = harness->call("ext_call", body);
        EXPECT_FALSE(a.resolved) << body;
        EXPECT_NE(a.json.find("invalid args"), std::string::npos) << a.json;
    }
}

TEST_F(BridgeTest, FrameKeysAndTheirEnd) {
    const std::string pip = app::ext::ext_window_label("acme.bridge");
    EXPECT_EQ(call("ext_frame_key", OJson{{"extId", "acme.bridge"}}, "pip-acme_plain").json, R"j("yalnız ana pencere")j");
    EXPECT_EQ(call("ext_frame_key", OJson{{"extId", "acme.none"}}).json, R"j("uzantı yok")j");
    // Keys go to windows whose guard is armed: the window's web view exists.
    EXPECT_EQ(call("ext_frame_key", OJson{{"extId", "acme.bridge"}}, pip).json,
              R"j("gezinme koruması bu pencerede kurulamadı; uzantı arayüzü kapalı")j");
    shell::WindowSpec pip_spec;
    pip_spec.label = pip;
    ASSERT_TRUE(harness->shell().open_window(pip_spec));
    const std::string in_pip = frame_key("acme.bridge", "page", pip);
    const std::string in_main = frame_key("acme.bridge", "PAGE");
    ASSERT_EQ(in_main.size(), 32u);
    EXPECT_EQ(in_main.find_first_not_of("0123456789abcdef"), std::string::npos);
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->frames.at(in_pip).presentation, app::ext::FramePresentation::Pip);
        EXPECT_EQ(state->frames.at(in_main).presentation, app::ext::FramePresentation::Other);
        EXPECT_EQ(state->frames.at(in_main).seq, state->frames.at(in_pip).seq + 1);
    }
    // The window's next page or its end drops its frames, and only its own.
    app::ext::ext_frames_window_gone(harness->app(), "main");
    EXPECT_FALSE(app::ext::ext_frames_find(*state, in_main));
    EXPECT_TRUE(app::ext::ext_frames_find(*state, in_pip));
    expect_answer(ext_call("acme.bridge", "browser.open", nullptr, {{"owner", in_main}}),
                  {false, R"j({"code":"ui_only","message":"Bu yöntem yalnız uygulama sayfasından çağrılır"})j"}, "gone");

    // At most 64 frames of one extension: the oldest goes.
    std::vector<std::string> keys;
    for (int i = 0; i < 64; ++i) keys.push_back(frame_key("acme.bridge"));
    EXPECT_FALSE(app::ext::ext_frames_find(*state, in_pip));
    EXPECT_TRUE(app::ext::ext_frames_find(*state, keys.front()));
    const std::string plain = frame_key("acme.plain");
    keys.push_back(frame_key("acme.bridge"));
    EXPECT_FALSE(app::ext::ext_frames_find(*state, keys.front()));
    EXPECT_TRUE(app::ext::ext_frames_find(*state, plain));

    // A page token is taken once.
    {
        std::lock_guard lock(state->mutex);
        state->frames.at(keys.back()).token = "t1";
    }
    const OJson ready = {{"extId", "acme.bridge"}, {"key", keys.back()}, {"tok", "t1"}};
    EXPECT_EQ(call("ext_frame_ready", ready, "pip-acme_plain").json, "false");
    EXPECT_EQ(call("ext_frame_ready", ready).json, "true");
    EXPECT_EQ(call("ext_frame_ready", ready).json, "false");
    // Visibility is reported only by the frame's own window.
    EXPECT_EQ(call("ext_frame_visible", OJson{{"extId", "acme.bridge"}, {"key", keys.back()}, {"visible", false}}, pip).json,
              "false");

    // Another user: no frames, no installs.
    ASSERT_TRUE(call("ext_session", OJson{{"token", "t2"}, {"api", service().base_url()}, {"userId", 42}}).resolved);
    EXPECT_FALSE(app::ext::ext_frames_find(*state, plain));
    expect_answer(ext_call("acme.bridge", "info", nullptr),
                  {false, R"j({"code":"not_installed","message":"Uzantı kurulu değil"})j"}, "signed out");
    // The session's token goes only to the service's https hosts.
    EXPECT_FALSE(call("ext_session", OJson{{"token", "t2"}, {"api", "http://api.velorn.test"}, {"userId", 42}}).resolved);
    EXPECT_FALSE(call("ext_session", OJson{{"token", "t2"}, {"api", "https://evil.example"}, {"userId", 42}}).resolved);
}

}  // namespace dispatch_test
}  // namespace velorn::test_ext_bridge
