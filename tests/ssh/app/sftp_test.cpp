#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "app/src/pathguard/path_guard.hpp"
#include "app/src/ssh/sftp_sessions.hpp"
#include "core/src/base/random_id.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/ssh/app/sshd_env.hpp"

namespace sftp_test {
namespace {

using namespace velorn;
using nlohmann::json;
namespace fs = std::filesystem;
namespace sshd = test::sshd;

class SftpCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        VELORN_NEED_SSHD();
        h = std::make_unique<test::AppHarness>();
        h->shell().answer_dialogs_with("ok");
        auto r = h->call("sftp_connect", sshd::login("s").dump());
        ASSERT_TRUE(r.resolved) << r.json;
        // A fresh folder in the test account's home, made through SFTP itself.
        remote = fmt::format("{}/t-{:016x}", sshd::env("VELORN_SSHD_HOME"), random_u64());
        ASSERT_EQ(call("sftp_mkdir", {{"path", remote}}).json, "null");
        local = h->root() / "local";
        fs::create_directories(local);
        auto guard = h->app().states().get<app::pathguard::PathGuard>();
        guard->grant(local.string());
        guard->add_root(fs::canonical(local));
    }
    void TearDown() override {
        if (!remote.empty()) fs::remove_all(remote);
    }

    test::CallAnswer call(const std::string& cmd, json args, const std::string& id = "s") {
        args["sessionId"] = id;
        return h->call(cmd, args.dump());
    }
    static std::string text_of(const test::CallAnswer& a) { return json::parse(a.json).get<std::string>(); }

    std::unique_ptr<test::AppHarness> h;
    std::string remote;
    fs::path local;
};

TEST_F(SftpCommands, ListShowsModesWithoutDotEntries) {
    ASSERT_EQ(call("sftp_list", {{"path", remote}}).json, "[]");
    ASSERT_EQ(call("sftp_mkdir", {{"path", remote + "/sub"}}).json, "null");
    ::chmod((remote + "/sub").c_str(), 0755);
    std::ofstream(remote + "/f.txt") << "12345";
    ::chmod((remote + "/f.txt").c_str(), 0644);
    fs::create_symlink("sub", remote + "/link");

    // Times of each entry's own, one past 2^31: the protocol's field is unsigned and comes through as sent.
    const std::map<std::string, std::uint64_t> mtimes = {{"sub", 1600000000}, {"f.txt", 3000000000}, {"link", 1500000000}};
    for (const auto& [name, when] : mtimes) {
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (remote + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }

    const auto r = call("sftp_list", {{"path", remote}});
    ASSERT_TRUE(r.resolved) << r.json;
    const auto list = nlohmann::ordered_json::parse(r.json);
    ASSERT_EQ(list.size(), 3u) << r.json;
    std::map<std::string, nlohmann::ordered_json> by_name;
    for (const auto& e : list) by_name[e.at("name")] = e;
    ASSERT_EQ(by_name.size(), 3u) << r.json;
    EXPECT_EQ(by_name.at("sub").at("permissions"), 16877);
    EXPECT_EQ(by_name.at("f.txt").at("permissions"), 33188);
    // Every member of every entry is the server's own fact of it, the link's of the link itself (not
    // followed: not a folder, its own mode and size), in this order.
    for (const auto& [name, when] : mtimes) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((remote + "/" + name).c_str(), &st), 0);
        const nlohmann::ordered_json want = {{"name", name},
                                             {"is_dir", S_ISDIR(st.st_mode)},
                                             {"size", static_cast<std::uint64_t>(st.st_size)},
                                             {"mtime", when},
                                             {"permissions", static_cast<std::uint32_t>(st.st_mode)}};
        EXPECT_EQ(by_name.at(name).dump(), want.dump());
    }
    EXPECT_EQ(by_name.at("sub").at("is_dir"), true);
    EXPECT_EQ(by_name.at("link").at("is_dir"), false);
    EXPECT_EQ(by_name.at("link").at("permissions"), S_IFLNK | 0777);
    EXPECT_EQ(by_name.at("link").at("size"), 3) << "the length of the link's target";
    EXPECT_EQ(by_name.at("f.txt").at("size"), 5);
    const auto real = call("sftp_realpath", {{"path", "."}});
    EXPECT_EQ(text_of(real), sshd::env("VELORN_SSHD_HOME"));
}

TEST_F(SftpCommands, UploadDownloadAndTheirRefusals) {
    std::string content(300 * 1000 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& c : content) c = static_cast<char>(rng());
    std::ofstream(local / "up.bin", std::ios::binary) << content;
    std::ofstream(local / "empty", std::ios::binary);

    ASSERT_EQ(call("sftp_upload", {{"localPath", (local / "up.bin").string()}, {"remotePath", remote + "/up.bin"}}).json,
              "null");
    EXPECT_EQ(sshd::read_text(remote + "/up.bin"), content);
    // Onto an existing file: replaced; an empty file gives an empty file.
    ASSERT_EQ(call("sftp_upload", {{"localPath", (local / "empty").string()}, {"remotePath", remote + "/up.bin"}}).json,
              "null");
    EXPECT_EQ(fs::file_size(remote + "/up.bin"), 0u);
    ASSERT_EQ(call("sftp_upload", {{"localPath", (local / "up.bin").string()}, {"remotePath", remote + "/up.bin"}}).json,
              "null");

    const auto outside = h->root() / "outside.bin";
    std::ofstream(outside) << "x";
    const auto refused = call("sftp_upload", {{"localPath", outside.string()}, {"remotePath", remote + "/o"}});
    EXPECT_EQ(text_of(refused), app::pathguard::k_refusal);
    EXPECT_FALSE(fs::exists(remote + "/o"));

    ASSERT_EQ(call("sftp_download", {{"remotePath", remote + "/up.bin"}, {"localPath", (local / "down.bin").string()}}).json,
              "null");
    EXPECT_EQ(sshd::read_text((local / "down.bin").string()), content);

    // An existing local file is never overwritten; a remote file that cannot be read leaves nothing.
    std::ofstream(local / "keep", std::ios::binary) << "mine";
    const auto exists = call("sftp_download", {{"remotePath", remote + "/up.bin"}, {"localPath", (local / "keep").string()}});
    EXPECT_EQ(text_of(exists), "exists");
    EXPECT_EQ(sshd::read_text((local / "keep").string()), "mine");
    const auto missing = call("sftp_download", {{"remotePath", remote + "/nope"}, {"localPath", (local / "nope").string()}});
    EXPECT_EQ(text_of(missing).rfind("Dosya açılamadı: No such file: ", 0), 0u) << missing.json;
    const auto unreadable = call("sftp_download", {{"remotePath", remote}, {"localPath", (local / "dir").string()}});
    EXPECT_FALSE(unreadable.resolved);
    EXPECT_FALSE(fs::exists(local / "nope"));
    EXPECT_FALSE(fs::exists(local / "dir"));
    for (const auto& e : fs::directory_iterator(local)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left over: " << e.path();
    }
}

// A granted local folder keeps trading places with a link to a folder outside the grant while files
// go up from it and come down into it: nothing outside is ever sent or written.
TEST_F(SftpCommands, ALocalFolderSwappedForALinkIsNeverUsedThrough) {
    const auto outside = h->root() / "outside";
    fs::create_directories(local / "sw");
    fs::create_directories(outside);
    std::ofstream(local / "sw" / "f") << "inside";
    std::ofstream(outside / "f") << "outside";
    std::ofstream(remote + "/src") << "from the server";
    {
        auto swap = test::LinkSwap::start(local, "sw", outside);
        ASSERT_TRUE(swap);
        for (int i = 0; i < 300; ++i) {
            const auto to = fmt::format("{}/up{}", remote, i);
            call("sftp_upload", {{"localPath", (local / "sw" / "f").string()}, {"remotePath", to}});
            if (fs::exists(to)) {
                ASSERT_EQ(sshd::read_text(to), "inside") << "attempt " << i;
            }
            call("sftp_download", {{"remotePath", remote + "/src"}, {"localPath", (local / "sw" / fmt::format("d{}", i)).string()}});
            ASSERT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "attempt " << i;
        }
    }
    ASSERT_EQ(call("sftp_upload", {{"localPath", (local / "sw" / "f").string()}, {"remotePath", remote + "/still"}}).json,
              "null");
    EXPECT_EQ(sshd::read_text(remote + "/still"), "inside");
    ASSERT_EQ(call("sftp_download", {{"remotePath", remote + "/still"}, {"localPath", (local / "sw" / "still").string()}}).json,
              "null");
    EXPECT_EQ(sshd::read_text((local / "sw" / "still").string()), "inside");
}

TEST_F(SftpCommands, RemoveRenameAndUnknownSessions) {
    ASSERT_EQ(call("sftp_mkdir", {{"path", remote + "/full"}}).json, "null");
    std::ofstream(remote + "/full/x") << "x";
    const auto full = call("sftp_remove", {{"path", remote + "/full"}, {"isDir", true}});
    EXPECT_FALSE(full.resolved);
    EXPECT_TRUE(text_of(full).starts_with("Silinemedi: Failure: ")) << full.json;
    EXPECT_TRUE(fs::exists(remote + "/full/x"));
    const auto not_file = call("sftp_remove", {{"path", remote + "/full"}, {"isDir", false}});
    EXPECT_TRUE(text_of(not_file).starts_with("Silinemedi: ")) << not_file.json;

    ASSERT_EQ(call("sftp_rename", {{"from", remote + "/full/x"}, {"to", remote + "/y"}}).json, "null");
    EXPECT_TRUE(fs::exists(remote + "/y"));
    ASSERT_EQ(call("sftp_remove", {{"path", remote + "/full"}, {"isDir", true}}).json, "null");
    ASSERT_EQ(call("sftp_remove", {{"path", remote + "/y"}, {"isDir", false}}).json, "null");
    EXPECT_TRUE(text_of(call("sftp_mkdir", {{"path", remote}})).starts_with("Klasör oluşturulamadı: "));

    EXPECT_EQ(call("sftp_close", json::object(), "never").json, "null");
    EXPECT_EQ(call("sftp_close", json::object()).json, "null");
    for (const char* cmd : {"sftp_list", "sftp_realpath", "sftp_mkdir"}) {
        const auto r = call(cmd, {{"path", remote}});
        EXPECT_EQ(r.json, "\"SFTP oturumu bulunamadı\"") << cmd;
    }
    EXPECT_EQ(call("sftp_download", {{"remotePath", remote}, {"localPath", (local / "z").string()}}).json,
              "\"SFTP oturumu bulunamadı\"");
}

// Files in `dir` whose name begins with a dot: a download's part file.
std::vector<fs::path> hidden_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path());
    }
    return out;
}

// Waits until `grown` says a transfer has moved data.
template <class P>
bool wait_until_under_way(P grown) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
        if (grown()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the disk
    }
    return false;
}

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

TEST_F(SftpCommands, CloseCancelsARunningTransfer) {
    constexpr std::uintmax_t k_size = std::uintmax_t{1} << 30;  // 1 GiB, sparse where it is read from
    const std::string remote_big = remote + "/big.bin";
    { std::ofstream(remote_big, std::ios::binary); }
    fs::resize_file(remote_big, k_size);
    ::chmod(remote_big.c_str(), 0644);
    { std::ofstream(local / "big.bin", std::ios::binary); }
    fs::resize_file(local / "big.bin", k_size);

    const struct {
        const char* command;
        json args;
        std::function<bool()> under_way;  // data has moved
    } cases[] = {
        {"sftp_download",
         {{"remotePath", remote_big}, {"localPath", (local / "down.bin").string()}},
         [&] {
             for (const auto& part : hidden_files(local)) {
                 if (size_or_zero(part) > 0) return true;
             }
             return false;
         }},
        {"sftp_upload",
         {{"localPath", (local / "big.bin").string()}, {"remotePath", remote + "/up.bin"}},
         [&] { return size_or_zero(remote + "/up.bin") > 0; }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(h->call("sftp_connect", sshd::login("s").dump()).resolved) << c.command;
        std::optional<test::CallAnswer> answer;
        std::thread transfer([&] { answer = call(c.command, c.args); });
        EXPECT_TRUE(wait_until_under_way(c.under_way)) << c.command;
        EXPECT_EQ(call("sftp_close", json::object()).json, "null");
        transfer.join();

        ASSERT_TRUE(answer) << c.command;
        EXPECT_FALSE(answer->resolved) << c.command << ": " << answer->json;
        EXPECT_EQ(answer->json, "\"cancelled\"") << c.command;
        EXPECT_EQ(call("sftp_list", {{"path", remote}}).json, "\"SFTP oturumu bulunamadı\"");
    }
    // The download left nothing behind; the upload stopped short of the whole file.
    EXPECT_FALSE(fs::exists(local / "down.bin"));
    EXPECT_TRUE(hidden_files(local).empty());
    EXPECT_LT(size_or_zero(remote + "/up.bin"), k_size);
}

// The session table goes as the application ends: a transfer still under way on one of its sessions
// (whose command holds the session, so the thread is joined wherever that lets it go) is cancelled, so
// the end waits for no server, and the download leaves nothing behind.
TEST_F(SftpCommands, TheTablesEndCancelsATransferUnderWay) {
    constexpr std::uintmax_t k_size = std::uintmax_t{1} << 30;  // 1 GiB, sparse where it is read from
    const std::string remote_big = remote + "/big.bin";
    { std::ofstream(remote_big, std::ios::binary); }
    fs::resize_file(remote_big, k_size);
    ::chmod(remote_big.c_str(), 0644);
    auto session = h->app().states().get<app::ssh::SftpSessions>()->get("s");
    ASSERT_TRUE(session);
    auto table = std::make_unique<app::ssh::SftpSessions>();
    (void)table->put("s", session, nullptr);
    const fs::path target = local / "down.bin";
    auto download = session->thread->run([&] { return session->client->download(remote_big, target); });
    EXPECT_TRUE(wait_until_under_way([&] {
        for (const auto& part : hidden_files(local)) {
            if (size_or_zero(part) > 0) return true;
        }
        return false;
    }));
    table.reset();
    auto done = download.join();
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().code, "cancelled");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(hidden_files(local).empty());
}

// A transfer's progress is read while the transfer holds the session's thread: what the disk or the
// server has taken so far, of the file's size, growing; nothing before or after.
TEST_F(SftpCommands, ProgressOfARunningTransferGrowsToItsSize) {
    constexpr std::uint64_t k_size = std::uint64_t{256} << 20;  // sparse where it is read from
    const std::string remote_big = remote + "/big.bin";
    { std::ofstream(remote_big, std::ios::binary); }
    fs::resize_file(remote_big, k_size);
    ::chmod(remote_big.c_str(), 0644);
    { std::ofstream(local / "big.bin", std::ios::binary); }
    fs::resize_file(local / "big.bin", k_size);
    EXPECT_EQ(call("sftp_transfer_progress", json::object()).json, "null");
    EXPECT_EQ(call("sftp_transfer_progress", json::object(), "never").json, "\"SFTP oturumu bulunamadı\"");

    const struct {
        const char* command;
        json args;
        std::function<std::uint64_t()> landed;  // bytes at the far end by now
    } cases[] = {
        {"sftp_download",
         {{"remotePath", remote_big}, {"localPath", (local / "down.bin").string()}},
         [&]() -> std::uint64_t { return size_or_zero(local / "down.bin"); }},
        {"sftp_upload",
         {{"localPath", (local / "big.bin").string()}, {"remotePath", remote + "/up.bin"}},
         [&]() -> std::uint64_t { return size_or_zero(remote + "/up.bin"); }},
    };
    for (const auto& c : cases) {
        std::optional<test::CallAnswer> answer;
        std::atomic<bool> ended{false};
        std::thread transfer([&] {
            answer = call(c.command, c.args);
            ended = true;
        });
        std::vector<std::uint64_t> seen;
        std::uint64_t total = 0;
        while (!ended) {
            const auto p = json::parse(call("sftp_transfer_progress", json::object()).json);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // samples, not a wait for an event
            if (p.is_null()) continue;
            seen.push_back(p.at("done").get<std::uint64_t>());
            if (!p.at("total").is_null()) total = p.at("total").get<std::uint64_t>();
        }
        transfer.join();
        ASSERT_TRUE(answer && answer->resolved) << c.command << ": " << (answer ? answer->json : "");
        EXPECT_EQ(c.landed(), k_size) << c.command;
        EXPECT_EQ(total, k_size) << c.command;
        ASSERT_GE(seen.size(), 2u) << c.command;
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.command;
        EXPECT_LT(seen.front(), k_size) << c.command << ": no reading while it ran";
        EXPECT_LE(seen.back(), k_size) << c.command;
        EXPECT_EQ(call("sftp_transfer_progress", json::object()).json, "null") << c.command;
    }
}

}  // namespace
}  // namespace sftp_test
