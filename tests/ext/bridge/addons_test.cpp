#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/src/ext/bridge/deps_call.hpp"
#include "app/src/ext/bridge/methods_addons.hpp"
#include "core/src/ctx/pending.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace addons_test {

// The background host's door as the background host would register it; records what reaches it.
struct Recorded {
    std::mutex mutex;
    std::vector<OJson> calls;
};

class Addons : public BridgeTest {
  protected:
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();

    void SetUp() override {
        extra_before_setup = [rec = recorded](app::lib::App& app) {
            auto door = std::make_shared<app::ext::ExtDepsCaller>();
            door->call = [rec](app::lib::App&, const std::string& target, const std::string& name, OJson arg,
                               std::optional<std::string> caller) {
                std::lock_guard lock(rec->mutex);
                rec->calls.push_back(
                    OJson{{"target", target}, {"name", name}, {"arg", arg}, {"caller", caller.value_or("")}});
                return core::ctx::Pending<app::ext::BridgeOutcome>::ready(app::ext::BridgeOutcome(OJson{{"echo", arg}}));
            };
            app.states().manage(door);
        };
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        OJson data = bridge_manifest("acme.data", OJson::array());
        data.erase("entry");
        data.erase("pages");
        data["addonOf"] = "acme.bridge";
        data["addonKind"] = "data";
        publish(data, OJson{{"a/b.txt", "bee"}, {"a.JSON", "{}"},
                            {"img.png/x.txt", "dir"}});
        OJson other = data;
        other["id"] = "acme.otherdata";
        other["addonOf"] = "acme.plain";
        publish(other);
        OJson owner = bridge_manifest("acme.owner", OJson::array());
        owner["dependencies"] = OJson::array({{{"id", "acme.lib"}, {"version", "^1.0.0"}},
                                              {{"id", "acme.gone"}, {"version", "^1.0.0"}, {"kind", "uses"}}});
        publish(owner);
        publish(bridge_manifest("acme.lib", OJson::array()));
        OJson installs = nlohmann::json::parse(R"([
            {"id":"acme.bridge","version":"1.0.0"},
            {"id":"acme.plain","version":"1.0.0"},
            {"id":"acme.data","version":"1.0.0"},
            {"id":"acme.otherdata","version":"1.0.0","enabled":false},
            {"id":"acme.owner","version":"1.0.0","dependencies":[
                {"id":"acme.lib","version":"1.0.0","privateCopy":true}]}
        ])");
        ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                                   OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
        const auto refreshed = call("ext_refresh");
        ASSERT_TRUE(refreshed.resolved) << refreshed.json;
    }
};

TEST_F(Addons, DataAddonsAreListedAndRead) {
    EXPECT_EQ(ext_call("acme.bridge", "addons.list", nullptr).json,
              R"([{"id":"acme.data","version":"1.0.0","kind":"data","name":"Bridge Test","enabled":true,"compatible":true,"blocked":null,"files":["a.JSON","a/b.txt","app.js","icon.svg","img.png/x.txt","index.html","velorn.json"]}])");
}

TEST_F(Addons, ReadsAndCallsAreCheckedInOrder) {
    struct Step {
        std::string ext, method;
        OJson args;
        std::string json;
    };
    const Step steps[] = {
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}, {"path", "a.JSON"}}, R"({"base64":"e30="})"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}, {"path", "a/b.txt"}}, R"({"base64":"YmVl"})"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}}, R"j({"code":"bad_request","message":"path gerekli"})j"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.none"}, {"path", "a"}},
         R"j({"code":"not_installed","message":"acme.none kurulu değil"})j"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.otherdata"}, {"path", "../x"}},
         R"j({"code":"forbidden","message":"Bu eklenti bu uygulamanın değil"})j"},
        {"acme.plain", "addons.read", OJson{{"id", "acme.otherdata"}, {"path", "a.json"}},
         R"j({"code":"addon_unavailable","message":"Eklenti kapalı"})j"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}, {"path", "../velorn.json"}},
         R"j({"code":"bad_request","message":"geçersiz yol"})j"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}, {"path", "README"}},
         R"j({"code":"bad_request","message":"bu dosya türü veri eklentisinde yok"})j"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}, {"path", "app.js"}},
         R"j({"code":"bad_request","message":"bu dosya türü veri eklentisinde yok"})j"},
        {"acme.bridge", "addons.read", OJson{{"id", "acme.data"}, {"path", "img.png"}},
         R"j({"code":"not_found","message":"img.png yok"})j"},
        {"acme.bridge", "addons.call", OJson{{"id", "acme.data"}, {"method", "f"}},
         R"j({"code":"not_code_addon","message":"Veri eklentisi çağrılamaz; addons.read kullan"})j"},
        {"acme.owner", "deps.call", OJson{{"id", "acme.lib"}}, R"j({"code":"bad_request","message":"name gerekli"})j"},
        {"acme.owner", "deps.call", OJson{{"id", "acme.other"}, {"name", "f"}},
         R"j({"code":"not_a_dependency","message":"acme.other bu uzantının uses bağımlılığı değil"})j"},
        {"acme.owner", "deps.call", OJson{{"id", "acme.gone"}, {"name", "f"}},
         R"j({"code":"dependency_missing","message":"acme.gone kopyası kurulu değil"})j"},
        {"acme.owner", "deps.call", OJson{{"id", "acme.lib"}, {"name", "sum"}, {"arg", {1, 2}}},
         R"({"echo":[1,2]})"},
        {"acme.owner", "deps.call", OJson{{"id", "acme.lib"}, {"name", "bare"}}, R"({"echo":null})"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(ext_call(s.ext, s.method, s.args).json, s.json) << s.method << " " << s.args.dump();
    std::lock_guard lock(recorded->mutex);
    ASSERT_EQ(recorded->calls.size(), 2u);
    EXPECT_EQ(recorded->calls[0]["target"], "acme.lib~acme.owner");
    EXPECT_EQ(recorded->calls[0]["name"], "sum");
    EXPECT_EQ(recorded->calls[0]["caller"], "");  // a copy names its owner itself
}

TEST(AddonFiles, LinksAndDotNamesLeftOutAndTheListCapped) {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / ("addon-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    for (int i = 0; i < 600; ++i) std::ofstream(dir / "sub" / ("f" + std::to_string(1000 + i) + ".txt")) << i;
    std::ofstream(dir / ".top") << 1;
    fs::create_directory_symlink("/etc", dir / "etc");
    fs::create_symlink("/etc/passwd", dir / "passwd.txt");
    const auto files = app::ext::addon_data_files(dir);
    EXPECT_EQ(files.size(), 500u);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    for (const auto& f : files) EXPECT_TRUE(f.starts_with("sub/f")) << f;
    fs::remove_all(dir);
}

}  // namespace addons_test
}  // namespace velorn::test_ext_bridge
