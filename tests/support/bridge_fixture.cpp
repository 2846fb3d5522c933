// The bridge fixture's set-up and calls, compiled once.

#include "tests/support/bridge_fixture.hpp"

#include <cstdlib>

#include "app/src/clipsync/clipsync_feature.hpp"

namespace velorn::test_ext_bridge {

OJson permission_item(const std::string& name, OJson value) {
    OJson item = OJson::object();
    item["reason"] = {{"tr", "Gerekli"}};
    item[name] = std::move(value);
    return item;
}

OJson bridge_manifest(const std::string& id, OJson permissions, OJson settings) {
    OJson m = OJson::object();
    m["id"] = id;
    m["version"] = "1.0.0";
    m["name"] = "Bridge Test";
    m["apiVersion"] = 1;
    m["description"] = {{"tr", "Köprü denemesi"}};
    m["storeCategory"] = "productivity";
    m["icon"] = "icon.svg";
    m["entry"] = {{"ui", "index.html"}};
    m["pages"] = OJson::array({{{"id", "main"}, {"title", {{"tr", "Ana sayfa"}}}}});
    if (!permissions.empty()) m["permissions"] = std::move(permissions);
    if (!settings.empty()) m["settings"] = std::move(settings);
    return m;
}

void BridgeTest::SetUp() {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto key = service().call("GET", "/__test/ext/key");
    ASSERT_TRUE(key && key->status == 200);
    const auto k = nlohmann::json::parse(key->body);
    ::setenv("VELORN_EXT_SIGNING_KEY_ID", k["keyId"].get<std::string>().c_str(), 1);
    ::setenv("VELORN_EXT_SIGNING_KEY", k["publicKey"].get<std::string>().c_str(), 1);
    test::AppHarness::Options options;
    options.before_setup = [this](app::lib::App& app) {
        app.states().manage(std::make_shared<app::clipsync::ClipSyncFeature>(board, app.clock()));
        if (extra_before_setup) extra_before_setup(app);
    };
    harness = std::make_unique<test::AppHarness>(std::move(options));
    state = harness->app().states().get<app::ext::ExtState>();
    ASSERT_TRUE(state);
    service().add_users(nlohmann::json{{"token", "tok-ext"}, {"userId", 41}});
    const auto session = call("ext_session", OJson{{"token", "tok-ext"}, {"api", service().base_url()}, {"userId", 41}});
    ASSERT_TRUE(session.resolved) << session.json;

    OJson perms = OJson::array({permission_item("clipboard", "read"), permission_item("clipboard", "write"),
                                permission_item("usb", true), permission_item("browser", "open"),
                                permission_item("location", "precise"), permission_item("files", "write"),
                                permission_item("net", OJson::array({"api.example.org", "Cdn.Example.org"})),
                                permission_item("notifications", true)});
    OJson settings = OJson::array(
        {{{"key", "theme"}, {"type", "string"}, {"label", {{"tr", "Tema"}}}, {"default", "light"}},
         {{"key", "size"}, {"type", "number"}, {"label", {{"tr", "Boyut"}}}, {"default", 2}}});
    publish(bridge_manifest("acme.bridge", perms, settings));
    publish(bridge_manifest("acme.plain", OJson::array()));
    publish(bridge_manifest("acme.stopped", OJson::array()));
    publish(bridge_manifest("acme.hosts", OJson::array({permission_item("net", {{"userHosts", true}})})));
    installs = OJson::array();
    installs.push_back({{"id", "acme.bridge"},
                        {"version", "1.0.0"},
                        {"grants",
                         {{"clipboard.read", true},
                          {"clipboard.write", true},
                          {"usb", false},
                          {"browser.open", true},
                          {"location.precise", true},
                          {"files.write", true},
                          {"net", true},
                          {"notifications", true}}},
                        {"settings", {{"theme", "dark"}, {"old", 1}}}});
    installs.push_back({{"id", "acme.plain"}, {"version", "1.0.0"}});
    installs.push_back({{"id", "acme.hosts"}, {"version", "1.0.0"}, {"grants", {{"net.user", true}}}});
    installs.push_back({{"id", "acme.stopped"}, {"version", "1.0.0"}, {"blocked", {{"reason", "kötü amaçlı"}}}});
    ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                               OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
    const auto refreshed = call("ext_refresh");
    ASSERT_TRUE(refreshed.resolved) << refreshed.json;
}

void BridgeTest::TearDown() {
    harness.reset();
    ::unsetenv("VELORN_EXT_SIGNING_KEY_ID");
    ::unsetenv("VELORN_EXT_SIGNING_KEY");
}

void BridgeTest::publish(const OJson& manifest, const OJson& extra) {
    OJson files = {{"velorn.json", manifest.dump()},
                   {"icon.svg", "<svg/>"},
                   {"index.html", "<!doctype html><p>hi</p>"},
                   {"app.js", "1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) files[it.key()] = it.value();
    // The signed record lists the permission keys the manifest grants and its hosts.
    OJson keys = OJson::array();
    OJson spec_hosts = OJson::array();
    for (const auto& item : manifest.value("permissions", OJson::array())) {
        for (auto it = item.begin(); it != item.end(); ++it) {
            if (it.key() == "reason") continue;
            keys.push_back(it.value().is_string() ? it.key() + "." + it.value().get<std::string>()
                           : it.value().is_object()   ? it.key() + ".user"
                                                      : it.key());
            if (it.key() == "net" && it.value().is_array()) spec_hosts = it.value();
        }
    }
    OJson spec = {{"id", manifest["id"]}, {"version", manifest["version"]}, {"files", files},
                  {"release", {{"permissions", keys}, {"netHosts", spec_hosts}}}};
    auto r = service().call("POST", "/__test/ext/packages", spec.dump());
    ASSERT_TRUE(r && r->status == 200);
}

test::CallAnswer BridgeTest::call(const std::string& command, const OJson& body, const std::string& label) {
    return harness->call(command, body.dump(), label);
}

void BridgeTest::sign_in_other_user() {
    service().add_users(nlohmann::json{{"token", "tok-ext-2"}, {"userId", 42}});
    const auto session = call("ext_session", OJson{{"token", "tok-ext-2"}, {"api", service().base_url()}, {"userId", 42}});
    ASSERT_TRUE(session.resolved) << session.json;
    const auto refreshed = call("ext_refresh");
    ASSERT_TRUE(refreshed.resolved) << refreshed.json;
}

test::CallAnswer BridgeTest::ext_call(const std::string& ext_id, const std::string& method, OJson args, OJson facts,
                                      const std::string& label) {
    OJson body = {{"extId", ext_id}, {"method", method}, {"args", std::move(args)}};
    for (auto it = facts.begin(); it != facts.end(); ++it) body[it.key()] = it.value();
    return call("ext_call", body, label);
}

std::string BridgeTest::frame_key(const std::string& ext_id, const std::string& presentation,
                                  const std::string& label) {
    const auto a = call("ext_frame_key", OJson{{"extId", ext_id}, {"presentation", presentation}}, label);
    EXPECT_TRUE(a.resolved) << a.json;
    return a.resolved ? nlohmann::json::parse(a.json).get<std::string>() : std::string();
}

}  // namespace velorn::test_ext_bridge
