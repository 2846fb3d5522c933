#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/src/ext/bridge/atomic_file.hpp"
#include "app/src/ext/bridge/folder_ops.hpp"
#include "app/src/lib/ui_lang.hpp"

#include "tests/support/bridge_fixture.hpp"
#include "tests/support/killed_at_move.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test_ext_bridge {
namespace folders_test {

namespace fs = std::filesystem;

class Folders : public BridgeTest {
  protected:
    test::TempDir tmp;
    std::string root;
    fs::path outside;

    void SetUp() override {
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(tmp / "picked");
        outside = tmp / "outside";
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "s";
        fs::create_symlink(outside, tmp / "picked" / "out");
        expect("files.pick", nullptr, true, "null");  // nothing chosen
        harness->shell().answer_dialogs_with((tmp / "picked").string());
        root = fs::canonical(tmp / "picked").string();
        expect("files.pick", nullptr, true, OJson{{"root", root}}.dump());
    }
    void expect(const std::string& method, OJson args, bool resolved, const std::string& json) {
        const auto a = ext_call("acme.bridge", method, std::move(args));
        EXPECT_EQ(a.resolved, resolved) << method << ": " << a.json;
        EXPECT_EQ(a.json, json) << method;
    }
    OJson at(const std::string& path, OJson more = OJson::object()) {
        OJson a = {{"root", root}, {"path", path}};
        for (auto it = more.begin(); it != more.end(); ++it) a[it.key()] = it.value();
        return a;
    }
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> vltmp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".vltmp-") != std::string::npos) out.push_back(e.path().filename());
    return out;
}

// Both writers of user files: one killed mid-write (the file-size limit's signal, as a crash) or as it
// renames its file into place leaves its marked temporary sibling, which the next process's first
// write into the folder removes; an unmarked file of such a name stays.
TEST(FolderWrites, AWriterKilledMidWriteOrAtTheRenameLeavesATempTheNextWriteRemoves) {
    using Write = std::function<bool(const fs::path& dir, const std::string& name, const std::string& content)>;
    const std::vector<std::pair<const char*, Write>> writers = {
        {"folder_write",
         [](const fs::path& dir, const std::string& name, const std::string& content) {
             return app::ext::folder_write(dir.string(), {name}, content).has_value();
         }},
        {"ext_write_file_atomic",
         [](const fs::path& dir, const std::string& name, const std::string& content) {
             return app::ext::ext_write_file_atomic(dir / name, content).has_value();
         }},
    };
    using Kill = std::function<bool(const std::function<void()>& body)>;
    const std::vector<std::pair<const char*, Kill>> kills = {
        {"mid-write",
         [](const std::function<void()>& body) {
             const pid_t pid = ::fork();
             if (pid < 0) return false;
             if (pid == 0) {
                 const rlimit no_core{0, 0}, limit{65536, 65536};
                 ::setrlimit(RLIMIT_CORE, &no_core);
                 ::setrlimit(RLIMIT_FSIZE, &limit);
                 body();
                 ::_exit(0);
             }
             int status = 0;
             return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
         }},
        {"at the rename", test::run_killed_at_move},
    };
    for (const auto& [kind, write] : writers) {
        for (const auto& [when, kill] : kills) {
            SCOPED_TRACE(std::string(kind) + ", killed " + when);
            test::TempDir tmp;
            const fs::path dir = fs::canonical(tmp.path());
            std::ofstream(dir / ".other.vltmp-0123abcd") << "not ours";
            ASSERT_TRUE(kill([&] { (void)write(dir, "big.bin", std::string(1 << 20, 'b')); }));
            ASSERT_EQ(vltmp_files(dir).size(), 2u);
            EXPECT_FALSE(fs::exists(dir / "big.bin"));

            ASSERT_TRUE(write(dir, "small.txt", "x"));
            EXPECT_EQ(vltmp_files(dir), std::vector<std::string>{".other.vltmp-0123abcd"});
            char buf[256];
            EXPECT_LT(::getxattr((dir / "small.txt").c_str(), "user.velorn.part-owner", buf, sizeof buf), 0);
        }
    }
}

TEST_F(Folders, WriteReadListRemove) {
    expect("files.folders", nullptr, true, OJson::array({root}).dump());
    harness->shell().answer_dialogs_with((tmp / "picked").string());
    expect("files.pick", nullptr, true, OJson{{"root", root}}.dump());
    expect("files.folders", nullptr, true, OJson::array({root}).dump());  // once only

    expect("files.write", at("a/b.txt", {{"text", "merhaba"}}), true, "null");
    expect("files.read", at("a/b.txt"), true, R"j({"text":"merhaba"})j");
    expect("files.read", at("a\\b.txt", {{"encoding", "base64"}}), true, R"j({"base64":"bWVyaGFiYQ=="})j");
    expect("files.write", at("a/b.txt", {{"base64", "AP8="}}), true, "null");
    expect("files.read", at("a/b.txt"), true, "{\"text\":\"\\u0000\xEF\xBF\xBD\"}");
    ::chmod((tmp / "picked/a/b.txt").c_str(), 0600);
    expect("files.write", at("a/b.txt", {{"text", "x"}}), true, "null");
    EXPECT_EQ(fs::status(tmp / "picked/a/b.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The replacement leaves no temporary sibling behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "picked/a"), fs::directory_iterator()), 1);

    const auto listed = ext_call("acme.bridge", "files.list", at(""));
    ASSERT_TRUE(listed.resolved) << listed.json;
    const auto items = nlohmann::json::parse(listed.json);
    ASSERT_EQ(items.size(), 1u);  // the link is left out
    EXPECT_EQ(items[0]["name"], "a");
    EXPECT_EQ(items[0]["dir"], true);

    expect("files.mkdir", at("c/d"), true, "null");
    expect("files.mkdir", at("c/d"), true, "null");
    EXPECT_TRUE(fs::is_directory(tmp / "picked/c/d"));
    fs::create_symlink(outside, tmp / "picked/c/link");
    expect("files.remove", at("c"), true, "null");
    EXPECT_FALSE(fs::exists(tmp / "picked/c"));
    EXPECT_TRUE(fs::exists(outside / "secret"));  // the link went, not what it points to
}

TEST_F(Folders, HostilePaths) {
    const std::string bad_path = R"j({"code":"bad_request","message":"geçersiz yol"})j";
    const std::string no_self = R"j({"code":"bad_request","message":"seçilen klasörün kendisi değiştirilemez"})j";
    const std::string outside_text = R"j({"code":"forbidden","message":"Yol seçilen klasörün dışında"})j";
    std::ofstream(tmp / "picked" / "inner.txt") << "inner";
    fs::create_symlink(outside / "secret", tmp / "picked" / "secret-link");
    fs::create_symlink(tmp / "picked" / "inner.txt", tmp / "picked" / "inner-link");
    // A pipe nobody writes to: its open would wait for a writer for ever.
    ASSERT_EQ(::mkfifo((tmp / "picked" / "pipe").c_str(), 0600), 0);
    fs::create_symlink(tmp / "picked" / "pipe", tmp / "picked" / "pipe-link");
    struct Case {
        std::string method;
        OJson args;
        std::string error;  // the whole error
    };
    const std::vector<Case> cases = {
        {"files.read", at("../outside/secret"), bad_path},
        {"files.read", at("a/../../outside/secret"), bad_path},
        {"files.read", at("a\\..\\..\\x"), bad_path},
        {"files.read", at("c:x"), bad_path},
        {"files.write", at(".", {{"text", "x"}}), no_self},
        {"files.remove", at("/./\\"), no_self},
        {"files.remove", OJson{{"root", root}}, no_self},
        {"files.write", at("x", {{"base64", "abc"}}), R"j({"code":"bad_request","message":"base64 geçersiz"})j"},
        {"files.write", at("x"), R"j({"code":"bad_request","message":"base64 gerekli"})j"},
        {"files.read", OJson{{"path", "x"}}, R"j({"code":"bad_request","message":"root gerekli"})j"},
        {"files.read", OJson{{"root", outside.string()}, {"path", "secret"}},
         R"j({"code":"forbidden","message":"Bu klasör uzantıya açılmadı"})j"},
        // Through the link out of the root, or on it.
        {"files.read", at("out/secret"), outside_text},
        {"files.list", at("out"), outside_text},
        {"files.write", at("out/new", {{"text", "x"}}), outside_text},
        {"files.mkdir", at("out/dir"), outside_text},
        {"files.mkdir", at("out"), outside_text},
        {"files.remove", at("out/secret"), outside_text},
        {"files.remove", at("out"), outside_text},
        {"files.write", at("out", {{"text", "x"}}), outside_text},
        {"files.write", at("secret-link", {{"text", "x"}}), outside_text},
        // A link that stays inside is still not written through or replaced.
        {"files.write", at("inner-link", {{"text", "x"}}), R"j({"code":"forbidden","message":"Yol bir bağlantı; bağlantıya yazılmaz"})j"},
        // A path from the top of the file system must run through the folder.
        {"files.read", at("/etc/hostname"), outside_text},
        {"files.write", at("/etc/new", {{"text", "x"}}), outside_text},
        {"files.mkdir", at("\\tmp\\x"), outside_text},
        {"files.read", at(fs::absolute(outside / "secret").string()), outside_text},
        {"files.read", at(root + "/x/../inner.txt"), bad_path},
        // Failures of the disk speak the application's language, with the system's number.
        {"files.read", at("missing.txt"), R"j({"code":"io","message":"Böyle bir dosya ya da klasör yok (os error 2)"})j"},
        {"files.read", at("inner.txt/x"), R"j({"code":"io","message":"Bir klasör değil (os error 20)"})j"},
        {"files.read", at("pipe"), R"j({"code":"io","message":"Düzenli bir dosya değil (boru, soket ya da aygıt)"})j"},
        {"files.read", at("pipe-link"), R"j({"code":"io","message":"Düzenli bir dosya değil (boru, soket ya da aygıt)"})j"},
    };
    for (const auto& c : cases) {
        const auto a = ext_call("acme.bridge", c.method, c.args);
        EXPECT_FALSE(a.resolved) << c.method << " " << c.args.dump() << ": " << a.json;
        EXPECT_EQ(a.json, c.error) << c.method << " " << c.args.dump();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(outside / "secret"));
    EXPECT_EQ(read_text(outside / "secret"), "s");
    EXPECT_EQ(read_text(tmp / "picked" / "inner.txt"), "inner");
    EXPECT_TRUE(fs::is_symlink(tmp / "picked" / "inner-link"));
    EXPECT_TRUE(fs::is_symlink(tmp / "picked" / "secret-link"));
    EXPECT_TRUE(fs::is_symlink(tmp / "picked" / "out"));
    EXPECT_FALSE(fs::exists(tmp / "picked" / "etc"));
    EXPECT_FALSE(fs::exists(tmp / "picked" / "tmp"));

    // A path from the top that runs through the folder names what lies in it.
    expect("files.write", at(root + "/sub/new.txt", {{"text", "top"}}), true, "null");
    expect("files.read", at(root + "\\sub\\new.txt"), true, R"j({"text":"top"})j");
    expect("files.remove", at(root + "/sub"), true, "null");
    EXPECT_FALSE(fs::exists(tmp / "picked" / "sub"));

    // An English session gets the system's English text, with the same number.
    app::lib::set_ui_lang("en");
    const auto english = ext_call("acme.bridge", "files.read", at("missing.txt"));
    app::lib::set_ui_lang("tr");
    EXPECT_EQ(english.json, R"j({"code":"io","message":"No such file or directory (os error 2)"})j");
}

// The application's own folders, one inside them or one holding them are refused at the pick, and a
// grant of such a folder kept from before is refused at its use.
TEST_F(Folders, TheApplicationsOwnFoldersAreNotAnExtensionsToPick) {
    const std::string refused =
        R"j({"code":"forbidden","message":"Bu klasör uygulamanın kendi klasörlerini içeriyor; uzantıya açılamaz"})j";
    const fs::path data = harness->app().dirs().data;
    fs::create_directories(data / "ext" / "pkg");
    fs::create_directories(harness->app().dirs().config);
    for (const fs::path& picked : {data, data.parent_path(), data / "ext" / "pkg", harness->app().dirs().config}) {
        harness->shell().answer_dialogs_with(picked.string());
        expect("files.pick", nullptr, false, refused);
    }
    expect("files.folders", nullptr, true, OJson::array({root}).dump());

    const std::string kept = fs::canonical(data.parent_path()).string();
    {
        std::lock_guard lock(state->mutex);
        state->local.folders["acme.bridge"].push_back(kept);
    }
    const OJson into_data = {{"root", kept}, {"path", data.filename().string() + "/ext/x.json"}, {"text", "{}"}};
    expect("files.write", into_data, false, refused);
    expect("files.list", OJson{{"root", kept}}, false, refused);
    EXPECT_FALSE(fs::exists(data / "ext" / "x.json"));
}

TEST_F(Folders, LinkSwappedInByARacingThreadLeadsNowhere) {
    const fs::path swapped = tmp / "picked" / "sw";
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        // Turns "sw" back and forth between a folder of the root and a link out of it.
        while (!stop) {
            std::error_code ec;
            fs::remove_all(swapped, ec);
            fs::create_directory(swapped, ec);
            fs::remove_all(swapped, ec);
            fs::create_directory_symlink(outside, swapped, ec);
        }
    });
    for (int i = 0; i < 200; ++i)
        (void)ext_call("acme.bridge", "files.write", at("sw/f" + std::to_string(i), {{"text", "x"}}));
    stop = true;
    racer.join();
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace folders_test
}  // namespace velorn::test_ext_bridge
