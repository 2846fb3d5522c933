// The SFTP client against the OpenSSH server of scripts/servers/sshd, below the commands: what the
// path guard cannot see (a local file appearing during a download, a download killed half-way) and
// local read failures.
#include "core/src/ssh/sftp_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/part_owner.hpp"
#include "tests/ssh/sshd_login.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/small_disk.hpp"

namespace sftp_client_test {
namespace {

using namespace velorn;
using namespace velorn::core::ssh;
namespace fs = std::filesystem;

using test::sshd::env;
using test::sshd::read_text;

// A new SFTP session on the test server; `socket` gets its connection's socket.
std::unique_ptr<SftpClient> open_client(const fs::path& store, int* socket = nullptr) {
    auto c = core_ssh_connect(
        test::sshd::key_login(static_cast<std::uint16_t>(std::stoi(env("VELORN_SSHD_PORT"))), store));
    if (!c) {
        ADD_FAILURE() << c.error().text();
        return nullptr;
    }
    if (socket) *socket = (*c)->socket();
    auto s = SftpClient::open(std::move(*c));
    if (!s) {
        ADD_FAILURE() << s.error().text();
        return nullptr;
    }
    return std::move(*s);
}

class SftpClientRaw : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("VELORN_SSHD_PORT").empty())
            GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
        client = open_client(dir / "known_hosts.json");
        ASSERT_TRUE(client);
        remote = fmt::format("{}/c-{:016x}", env("VELORN_SSHD_HOME"), random_u64());
        ASSERT_TRUE(client->mkdir(remote));
    }
    void TearDown() override {
        client.reset();
        if (!remote.empty()) fs::remove_all(remote);
    }

    test::TempDir dir;
    std::unique_ptr<SftpClient> client;
    std::string remote;
};

TEST_F(SftpClientRaw, DownloadNeverReplacesAFileThatAppeared) {
    // Sizes around the piece size: empty, one short piece, exactly whole pieces, and a tail.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{128 * 1024}, std::size_t{200 * 1000 + 3}}) {
        const std::string content(size, static_cast<char>('a' + size % 26));
        std::ofstream(remote + "/f", std::ios::binary) << content;
        const auto target = dir / fmt::format("got-{}", size);
        auto r = client->download(remote + "/f", target);
        ASSERT_TRUE(r) << size << ": " << r.error().text();
        EXPECT_EQ(read_text(target), content) << size;
    }
    const auto taken = dir / "taken";
    std::ofstream(taken) << "mine";
    auto again = client->download(remote + "/f", taken);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "exists");
    EXPECT_EQ(read_text(taken), "mine");
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
}

// A remote file that never ends stops once the free space under its part file is below the floor
// (here above any disk's free space, so at its first look): it fails as a full disk would, and leaves
// no file behind.
TEST_F(SftpClientRaw, ADownloadStopsAtTheFreeSpaceFloor) {
    const auto target = dir / "floored";
    auto r = client->download("/dev/zero", target, std::nullopt, {}, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Diske yazılamadı: " + Error::from_errno(ENOSPC).text());
    EXPECT_FALSE(fs::exists(target));
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
}

// On a small disk nearly full (far below the floor): a file whose size fits with the reserve arrives,
// one that does not fit and a remote file that never ends fail as a full disk would, leaving nothing.
TEST_F(SftpClientRaw, ANearlyFullDiskTakesWhatFits) {
    const fs::path small = dir / "small";
    const test::SmallDisk disk(small, "8m");
    if (!disk.made()) GTEST_SKIP() << "no tmpfs mount here";
    disk.fill(7);
    std::ofstream(remote + "/fits", std::ios::binary) << std::string(1000, 'a');
    std::ofstream(remote + "/past", std::ios::binary) << std::string(2 << 20, 'b');
    struct Case {
        std::string from;
        const char* to;
        bool ok;
    };
    const Case cases[] = {{remote + "/fits", "fits", true}, {remote + "/past", "past", false}, {"/dev/zero", "zero", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const auto target = small / c.to;
        auto r = client->download(c.from, target);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(read_text(target), read_text(c.from));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Diske yazılamadı: " + Error::from_errno(ENOSPC).text());
        EXPECT_FALSE(fs::exists(target));
    }
    for (const auto& e : fs::directory_iterator(small)) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
}

// The downloaded file is the part that was written: a file or pipe swapped under the part's name
// before the end never arrives at the target.
TEST_F(SftpClientRaw, AFileSwappedUnderThePartsNameNeverArrives) {
    const std::string content(3 * 64 * 1024 + 5, 'r');
    std::ofstream(remote + "/f", std::ios::binary) << content;
    struct Case {
        const char* what;
        void (*put)(const fs::path& at);
    };
    const Case cases[] = {
        {"a file", [](const fs::path& at) { std::ofstream(at) << "decoy"; }},
        {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto target = dir / fmt::format("swapped-{}", n);
        const auto decoy = dir / fmt::format("decoy-{}", n++);
        c.put(decoy);
        std::uint64_t before = 0;
        bool swapped = false;
        // Before the last piece the part holds the rest: its name then swaps with the decoy's.
        auto r = client->download(remote + "/f", target, std::nullopt, [&](std::uint64_t piece) {
            before += piece;
            if (before != content.size() || piece == before) return true;
            swapped = true;
            std::optional<fs::path> part;
            for (const auto& e : fs::directory_iterator(dir.path())) {
                if (e.path().filename().string().starts_with(".swapped-")) part = e.path();
            }
            if (!part) {
                ADD_FAILURE() << "no part file";
                return true;
            }
            EXPECT_EQ(::renameat2(AT_FDCWD, part->c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
            return true;
        });
        ASSERT_TRUE(swapped);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        const auto got = read_text(target);
        EXPECT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);
    }
}

// Sets the owner mark a download writes; ENOTSUP where the file system keeps no user attributes.
int set_owner_mark(const fs::path& file, const std::string& mark) {
    return ::lsetxattr(file.c_str(), "user.velorn.part-owner", mark.data(), mark.size(), 0) == 0 ? 0 : errno;
}

// Runs `download` in a forked child that may write only `limit` bytes to a file: past them the kernel
// kills it with SIGXFSZ in the middle of a write, as a crash would. How the child ended.
int download_killed_at(std::size_t limit, const std::function<void()>& download) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_DUMPABLE, 0);  // no core file
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        download();
        ::_exit(0);
    }
    // Waits for the child's end, not longer than a minute.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, 60'000) != 1) ::kill(pid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A download killed while it writes leaves its marked part file, which nothing can resume; the next
// download of that target removes it and completes, for the named and the nameless (long target name)
// form. What cannot be shown to be a dead download's stays: an unmarked file, this process's own part,
// a dead one of another target, a link to a dead one.
TEST_F(SftpClientRaw, APartLeftByAKilledDownloadGoesWithTheNextOne) {
    std::string content(1'000'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 11));
    std::ofstream(remote + "/f", std::ios::binary) << content;
    const std::string mine = core::fs::this_process_mark();
    // An earlier process that had this pid: its start time differs.
    const std::string dead = fmt::format("{} {} 0", mine.substr(0, mine.find(' ')), ::getpid());
    const auto outside = dir / "outside";
    std::ofstream(outside) << "a dead download's, elsewhere";
    if (const int err = set_owner_mark(outside, dead); err == ENOTSUP) GTEST_SKIP() << "no user attributes";

    for (const std::string& name : {std::string("report.pdf"), std::string(255, 'n')}) {
        SCOPED_TRACE(name.size());
        const auto target = dir / name;
        const std::string stem = name.size() < 200 ? name + "." : std::string();
        const auto part = [&](char c) { return dir / fmt::format(".{}{}.part", stem, std::string(16, c)); };
        struct Kept {
            fs::path path;
            std::optional<std::string> mark;
        };
        const std::vector<Kept> kept = {
            {part('a'), std::nullopt},
            {part('b'), mine},
            {dir / fmt::format(".other.{}.part", std::string(16, 'c')), dead},
        };
        std::set<fs::path> planted = {part('d')};
        for (const auto& k : kept) {
            std::ofstream(k.path) << "kept";
            if (k.mark) {
                ASSERT_EQ(set_owner_mark(k.path, *k.mark), 0);
            }
            planted.insert(k.path);
        }
        fs::create_symlink(outside, part('d'));

        int socket = -1;
        auto doomed = open_client(dir / "known_hosts.json", &socket);
        ASSERT_TRUE(doomed);
        const std::size_t limit = 100'000;
        const int status = download_killed_at(limit, [&] { (void)doomed->download(remote + "/f", target); });
        ::shutdown(socket, SHUT_RDWR);
        doomed.reset();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().extension() == ".part" && !planted.contains(e.path())) left.push_back(e.path());
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(fs::file_size(left[0]), limit);
        EXPECT_FALSE(fs::exists(target));

        auto again = client->download(remote + "/f", target);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_TRUE(read_text(target) == content);
        EXPECT_LT(::getxattr(target.c_str(), "user.velorn.part-owner", nullptr, 0), 0)
            << "the owner mark stayed on the file";
        EXPECT_FALSE(fs::exists(left[0]));
        for (const auto& p : planted) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
        EXPECT_TRUE(fs::exists(outside));
        for (const auto& p : planted) fs::remove(p);
    }
}

TEST_F(SftpClientRaw, DownloadToTheLongestLocalNames) {
    std::ofstream(remote + "/f", std::ios::binary) << "long";
    std::string two_byte;
    for (int i = 0; i < 127; ++i) two_byte += "\xC3\xBC";
    for (const std::string& name : {std::string(255, 'n'), two_byte + "x", "x" + two_byte}) {
        const auto target = dir / name;
        auto r = client->download(remote + "/f", target);
        ASSERT_TRUE(r) << name.size() << ": " << r.error().text();
        EXPECT_EQ(read_text(target), "long");
    }
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
}

// A pipe is never opened: with nobody writing to it, its open would hold the session for ever.
TEST_F(SftpClientRaw, UploadOfAFolderPipeOrMissingFileTouchesNothingRemote) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const auto& local : {dir.path(), dir / "pipe", dir / "missing"}) {
        SCOPED_TRACE(local);
        auto upload = std::async(std::launch::async, [&] { return client->upload(local, remote + "/u"); });
        if (upload.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Lets the waiting open go on, so that the test ends.
            const int fd = ::open(local.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the pipe was opened and waited on";
        }
        auto r = upload.get();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("Yerel dosya okunamadı: ")) << r.error().text();
        EXPECT_FALSE(fs::exists(remote + "/u"));
    }
    auto bad = client->upload(dir / "known_hosts.json", remote + "/no/such/folder/u");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("Dosya oluşturulamadı: No such file: ")) << bad.error().text();
}

TEST_F(SftpClientRaw, UploadKeepsSeveralWritesInFlightAndTheSessionInStep) {
    // More pieces than the window holds, with a tail; then an existing remote file is emptied first.
    std::string content(40 * 64 * 1024 + 12'345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::ofstream(dir / "big", std::ios::binary) << content;
    std::ofstream(dir / "longer", std::ios::binary) << std::string(5'000'000, 'z');
    ASSERT_TRUE(client->upload(dir / "longer", remote + "/up"));
    auto r = client->upload(dir / "big", remote + "/up");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(read_text(remote + "/up") == content);

    // A server that refuses the writes: every request sent is still answered, so the session goes on.
    if (fs::exists("/dev/full")) {
        auto full = client->upload(dir / "big", "/dev/full");
        ASSERT_FALSE(full);
        EXPECT_TRUE(full.error().text().starts_with("Yazma hatası: Failure: ")) << full.error().text();
    }
    auto listed = client->list(remote);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "up");
    EXPECT_EQ((*listed)[0].size, content.size());
}

TEST_F(SftpClientRaw, AListingPastItsLimitsIsRefusedNotHeld) {
    for (int i = 0; i < 12; ++i) std::ofstream(fmt::format("{}/f{:02}", remote, i)) << i;
    struct Case {
        SftpListLimits limits;
        bool lists;
    };
    const Case cases[] = {
        {{12, 64}, true},
        {{11, 64}, false},  // one entry too many
        {{12, 35}, false},  // twelve names of three bytes are 36
    };
    for (const auto& c : cases) {
        auto listed = client->list(remote, c.limits);
        ASSERT_EQ(listed.has_value(), c.lists) << c.limits.entries << " " << c.limits.name_bytes;
        if (!c.lists) {
            EXPECT_EQ(listed.error().text(), "Listelenemedi: klasörde çok fazla girdi");
        }
        // The session goes on after a refusal.
        ASSERT_TRUE(client->list(remote));
    }
}

}  // namespace
}  // namespace sftp_client_test
