#pragma once
// An application signed in at the stand-in, with extensions whose background scripts are written by
// each case: the package folder holds the files, the install record goes straight into the registry
// and the manager's pass starts the hosts. Scripts report through console.log, which ends up in the
// log as "[ext <id>] <text>".

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/src/ext/background/deps.hpp"
#include "app/src/ext/background/events.hpp"
#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/background/scheduler.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ext/manifest.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test_ext_bg {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// How long script code may take by the clock on the wall to use up its run budget, which counts the
// host thread's own time: on a loaded machine it gets a share of a core.
inline constexpr std::chrono::milliseconds k_budget_used_up = 120s;

struct BgExt {
    std::string id;
    std::string script;  // bg.js
    OJson triggers = OJson::array();
    OJson permissions = OJson::array();  // beyond "background"
    OJson grants = OJson::object();      // beyond "background"
    std::string version = "1.0.0";
    std::optional<std::string> entry = std::string("bg.js");
    std::optional<std::string> copy_of;
    bool start_on_launch = true;
    std::map<std::string, std::string> files;  // more files, by package path
};

inline OJson bg_manifest(const BgExt& e) {
    OJson perms = OJson::array({{{"reason", {{"tr", "Gerekli"}}}, {"background", true}}});
    for (const auto& p : e.permissions) perms.push_back(p);
    OJson m = OJson::object();
    m["id"] = e.copy_of ? e.id.substr(0, e.id.find('~')) : e.id;
    m["version"] = e.version;
    m["name"] = "Arka plan";
    m["apiVersion"] = 1;
    m["description"] = {{"tr", "Arka plan denemesi"}};
    m["storeCategory"] = "productivity";
    m["icon"] = "icon.svg";
    m["entry"] = OJson::object();
    if (e.entry) m["entry"]["background"] = "bg.js";  // the case's own entry text replaces it
    m["permissions"] = perms;
    if (!e.triggers.empty()) m["triggers"] = e.triggers;
    return m;
}

class BgTest : public test::ServiceTest {
  protected:
    std::unique_ptr<test::AppHarness> harness;
    std::shared_ptr<app::ext::ExtState> state;
    std::filesystem::path packages;

    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::capture_log();
        harness = std::make_unique<test::AppHarness>();
        state = harness->app().states().get<app::ext::ExtState>();
        ASSERT_TRUE(state);
        service().add_users(nlohmann::json{{"token", "tok-bg"}, {"userId", 61}});
        const auto session = harness->call(
            "ext_session", OJson{{"token", "tok-bg"}, {"api", service().base_url()}, {"userId", 61}}.dump());
        ASSERT_TRUE(session.resolved) << session.json;
        packages = harness->root().path() / "packages";
    }
    void TearDown() override { harness.reset(); }

    app::lib::App& app() { return harness->app(); }

    // Writes the package and puts the record into the registry (no pass).
    app::ext::InstallEntry put(const BgExt& e) {
        const auto dir = packages / e.id / e.version;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "bg.js", std::ios::binary) << e.script;
        for (const auto& [name, text] : e.files) {
            std::filesystem::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << text;
        }
        app::ext::InstallEntry rec;
        rec.id = e.id;
        rec.version = e.version;
        auto m = core::ext::manifest_load(bg_manifest(e).dump());
        EXPECT_TRUE(m) << (m ? "" : m.error().text());
        if (m) rec.manifest = std::move(*m);
        // Paths the validator refuses still reach the host through a record read from elsewhere.
        if (rec.manifest && e.entry) rec.manifest->entry.background = e.entry;
        rec.grants = OJson{{"background", true}};
        for (auto it = e.grants.begin(); it != e.grants.end(); ++it) rec.grants[it.key()] = it.value();
        rec.start_on_launch = e.start_on_launch;
        rec.copy_of = e.copy_of;
        rec.package_dir = dir;
        std::lock_guard lock(state->mutex);
        state->registry[rec.id] = rec;
        return rec;
    }
    void install(const std::vector<BgExt>& list) {
        for (const auto& e : list) put(e);
        app::ext::ext_bg_reconcile(app());
    }

    OJson status() {
        const auto a = harness->call("ext_bg_status");
        EXPECT_TRUE(a.resolved) << a.json;
        return OJson::parse(a.json);
    }
    // Waits (bounded) until `done` holds; false on the deadline.
    template <class F>
    bool wait_for(F done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool wait_log(const std::string& part, std::chrono::milliseconds limit = 20s, std::size_t times = 1) {
        return wait_for([&] { return test::count_in(test::logged_text(), part) >= times; }, limit);
    }
    // The host of `id` ended: its status error (empty when it ended cleanly).
    std::optional<std::string> ended(const std::string& id, std::chrono::milliseconds limit = 20s) {
        std::optional<std::string> error;
        const bool done = wait_for(
            [&] {
                const OJson s = status();
                if (!s.contains(id) || s[id]["running"].get<bool>()) return false;
                error = s[id]["error"].is_string() ? s[id]["error"].get<std::string>() : std::string();
                return true;
            },
            limit);
        EXPECT_TRUE(done) << id << " did not end";
        return error;
    }
};

}  // namespace velorn::test_ext_bg
