// A process that dies while it writes an extracted file or a new archive, or as it moves it into
// place, leaves no partial file under the real name, and what it left is removed by the next run that
// writes there.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/src/transfer/archive/commands.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/killed_at_move.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;

constexpr int k_died_writing = 71;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The hidden temporary files in `dir`.
std::vector<fs::path> temps_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(e.path());
    }
    return out;
}

bool has_owner_mark(const fs::path& p) {
    char buf[256];
    return ::getxattr(p.c_str(), "user.velorn.part-owner", buf, sizeof buf) >= 0;
}

// Runs `body` in a child that dies, without any cleanup of its own, at its first write past 64 KiB to
// a file. Answers whether it died that way.
bool dies_writing(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, [](int) { ::_exit(k_died_writing); });
        const rlimit lim{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == k_died_writing;
}

// The two deaths: at the first write past 64 KiB and at the first rename or link.
const std::vector<std::pair<const char*, bool (*)(const std::function<void()>&)>> k_deaths = {
    {"mid-write", dies_writing},
    {"at the move", test::run_killed_at_move},
};

// Contents no compression makes smaller than the child may write.
std::string noise(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

class CrashLeftovers : public testing::Test {
  protected:
    void SetUp() override {
        root = tmp / "Downloads";
        fs::create_directories(root);
        access.add_root(root);
        const std::string probe = (root / "probe").string();
        std::ofstream(probe) << "";
        if (::setxattr(probe.c_str(), "user.velorn.probe", "1", 1, 0) != 0) {
            GTEST_SKIP() << "no user attributes on " << root;
        }
        fs::remove(probe);
    }
    test::TempDir tmp;
    fs::path root;
    test::GrantedPaths access;
};

TEST_F(CrashLeftovers, AnExtractedFileAppearsOnlyWhole) {
    const std::string content = noise(1u << 20);
    for (std::string format : {"tar.gz", "zip", "7z"}) {
        const fs::path archive = root / ("big." + format);
        test::ArchiveBuilder(archive, format).file("sub/big.bin", content);
        for (const auto& [when, die] : k_deaths) {
            SCOPED_TRACE(format + ", killed " + when);
            const fs::path dest = root / ("out-" + format + "-" + std::string(when));
            ASSERT_TRUE(die([&] {
                (void)app::transfer::archive::archive_extract(access, archive.string(), dest.string());
            }));
            EXPECT_FALSE(fs::exists(dest / "sub/big.bin")) << "a partial file under the entry's name";
            const auto left = temps_in(dest / "sub");
            ASSERT_EQ(left.size(), 1u);
            EXPECT_TRUE(has_owner_mark(left.front()));

            auto again = app::transfer::archive::archive_extract(access, archive.string(), dest.string());
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(again->get<std::uint32_t>(), 1u);
            EXPECT_EQ(bytes_of(dest / "sub/big.bin"), content);
            EXPECT_FALSE(has_owner_mark(dest / "sub/big.bin"));
            EXPECT_TRUE(temps_in(dest / "sub").empty());
        }
    }
}

// The temporary names in the folder reached from `dir` through `parts`, by descriptor: the path of a
// folder past the path length limit does not open.
std::vector<std::string> temps_beneath(const fs::path& dir, const std::vector<std::string>& parts) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : parts) {
        const int next = fd < 0 ? -1 : ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        fd = next;
    }
    std::vector<std::string> out;
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "no folder beneath " << dir;
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

// The leftovers of a dead writer are swept through the folder the extraction opened, not by its path:
// here a path longer than the system opens.
TEST_F(CrashLeftovers, LeftoversPastThePathLengthLimitAreRemoved) {
    const std::vector<std::string> parts(18, std::string(240, 'd'));
    std::string folder;
    for (const auto& part : parts) folder += part + "/";
    ASSERT_GT(folder.size(), std::size_t{PATH_MAX});
    const std::string content = noise(1u << 20);
    const fs::path archive = root / "deep.tar";
    test::ArchiveBuilder(archive, "tar").file(folder + "big.bin", content);
    const fs::path dest = root / "out";
    ASSERT_TRUE(dies_writing(
        [&] { (void)app::transfer::archive::archive_extract(access, archive.string(), dest.string()); }));
    ASSERT_EQ(temps_beneath(dest, parts).size(), 1u);

    auto again = app::transfer::archive::archive_extract(access, archive.string(), dest.string());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->get<std::uint32_t>(), 1u);
    EXPECT_TRUE(temps_beneath(dest, parts).empty());
}

TEST_F(CrashLeftovers, AnArchiveBeingMadeIsRemovedAfterItsWriterDied) {
    const fs::path item = root / "item.bin";
    std::ofstream(item, std::ios::binary) << noise(1u << 20);
    for (const auto& [when, die] : k_deaths) {
        SCOPED_TRACE(std::string("killed ") + when);
        // A folder of its own: the next archive made there is the first to sweep it.
        const fs::path folder = root / when;
        fs::create_directory(folder);
        const fs::path made = folder / "made.tar";

        ASSERT_TRUE(die([&] {
            (void)app::transfer::archive::archive_create(access, "tar", made.string(), {item.string()});
        }));
        EXPECT_FALSE(fs::exists(made));
        const auto left = temps_in(folder);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(has_owner_mark(left.front()));

        auto again = app::transfer::archive::archive_create(access, "tar", made.string(), {item.string()});
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_TRUE(temps_in(folder).empty());
        EXPECT_FALSE(has_owner_mark(made));
    }
}

}  // namespace
}  // namespace velorn
