#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>

#include "app/src/ext/bridge/deps_call.hpp"
#include "app/src/ext/bridge/large_reads.hpp"
#include "app/src/ext/bridge/methods/addons.hpp"
#include "app/src/ext/bridge/methods/folders.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/pending.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/temp_home.hpp"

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

// Reads whose answers are held whole (files.read, addons.read) take one of the extension's places
// while under way: with every thread of the blocking pool held (a slow disk), a page's flood of them
// leaves the first few waiting and is answered "busy" at once past them, whichever of the two it
// mixes, while another extension's read still waits its turn. Once the pool moves, the waiting reads
// answer in full and every place is free again.
TEST_F(Addons, LargeReadsUnderWayAreCappedPerExtension) {
    namespace fs = std::filesystem;
    test::TempDir tmp;
    const std::string root = fs::canonical(tmp.path()).string();
    std::ofstream(tmp / "f.txt") << "dosya";
    {
        std::lock_guard lock(state->mutex);
        state->local.folders["acme.bridge"] = {root};
        state->local.folders["acme.plain"] = {root};
    }
    const auto bridge = app::ext::ext_find_install(*state, "acme.bridge");
    const auto plain = app::ext::ext_find_install(*state, "acme.plain");
    ASSERT_TRUE(bridge && plain);
    const OJson file_args = {{"root", root}, {"path", "f.txt"}};
    const OJson addon_args = {{"id", "acme.data"}, {"path", "a/b.txt"}};

    // Every thread of the pool (its 64) held until released; each says when it has started.
    auto rt = harness->app().runtime();
    constexpr int pool_threads = 64;
    struct Holders {
        std::mutex mutex;
        std::condition_variable cv;
        int started = 0;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool let_go = false;
        void go() {
            if (!std::exchange(let_go, true)) release.set_value();
        }
    };
    auto holders = std::make_shared<Holders>();
    struct LetGoFirst {
        std::shared_ptr<Holders> h;
        ~LetGoFirst() { h->go(); }  // however the case ends, the pool moves again
    } let_go_first{holders};
    for (int i = 0; i < pool_threads; ++i) {
        ASSERT_TRUE(rt.blocking().post([holders] {
            {
                std::lock_guard lock(holders->mutex);
                ++holders->started;
            }
            holders->cv.notify_all();
            holders->released.wait();
        }));
    }
    {
        std::unique_lock lock(holders->mutex);
        ASSERT_TRUE(holders->cv.wait_for(lock, std::chrono::seconds(30), [&] { return holders->started == pool_threads; }));
    }

    struct Sent {
        std::string method;
        core::ctx::Pending<app::ext::BridgeOutcome> answer;
    };
    // `reads` of acme.bridge, files.read and addons.read in turn, then (with `other`) one files.read of
    // acme.plain, each dispatched where the page's calls are: on a worker of the application's runtime.
    const auto send = [&](std::size_t reads, bool other) {
        std::vector<Sent> sent;
        std::promise<void> dispatched;
        boost::asio::post(rt.io(), [&] {
            for (std::size_t i = 0; i <= reads; ++i) {
                if (i == reads && !other) break;
                const bool file = i % 2 == 0 || i == reads;
                const auto& entry = i == reads ? *plain : *bridge;
                const app::ext::BridgeCall call{file ? file_args : addon_args, entry.id,
                                                file ? "files.read" : "addons.read", false, "main"};
                app::ext::BridgeDone done;
                sent.push_back({call.method, done.pending()});
                if (file) {
                    app::ext::ext_folders_method(harness->app(), call, entry, std::move(done));
                } else {
                    app::ext::ext_addons_method(harness->app(), call, entry, std::move(done));
                }
            }
            dispatched.set_value();
        });
        dispatched.get_future().wait();
        return sent;
    };
    const auto expect_read = [](Sent& s) {
        ASSERT_TRUE(s.answer.wait_for(std::chrono::seconds(30))) << s.method;
        const auto joined = s.answer.join();
        ASSERT_TRUE(joined && *joined) << s.method << ": " << (joined && !*joined ? (*joined).error().message : "");
        EXPECT_EQ((**joined).dump(), s.method == "files.read" ? R"({"text":"dosya"})" : R"({"base64":"YmVl"})");
    };
    constexpr std::size_t calls = 12;
    std::vector<Sent> sent = send(calls, true);
    Sent other = std::move(sent.back());
    sent.pop_back();

    std::size_t busy = 0;
    std::size_t waiting = 0;
    for (auto& s : sent) {
        if (!s.answer.is_ready()) {
            ++waiting;
            continue;
        }
        const auto joined = s.answer.join();
        ASSERT_TRUE(joined && !*joined) << s.method << ": an answer other than busy came";
        EXPECT_EQ(joined->error().code, "busy") << s.method;
        EXPECT_EQ(joined->error().message, "Bu uzantının çok sayıda dosya okuması sürüyor; biri bitince yeniden dene");
        ++busy;
    }
    EXPECT_EQ(waiting, app::ext::k_large_reads_per_extension);
    EXPECT_EQ(busy, calls - app::ext::k_large_reads_per_extension);
    EXPECT_FALSE(other.answer.is_ready()) << "another extension's read was refused for this one's";

    holders->go();
    for (auto& s : sent) {
        ASSERT_TRUE(s.answer.wait_for(std::chrono::seconds(30))) << s.method;
        if (const auto joined = s.answer.join(); joined && !*joined) continue;  // one of the busy answers above
        expect_read(s);
    }
    expect_read(other);
    // Every place was given back: as many reads as there are places go through again.
    for (auto& s : send(app::ext::k_large_reads_per_extension, false)) expect_read(s);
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
