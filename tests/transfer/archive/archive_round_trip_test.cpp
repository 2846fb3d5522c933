// Creating, listing and extracting each format, and the command checks around them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/src/transfer/archive/commands.hpp"
#include "app/src/transfer/archive/format.hpp"
#include "app/src/transfer/archive/list.hpp"
#include "app/src/transfer/archive/reader.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;
using app::transfer::archive::archive_create;
using app::transfer::archive::archive_extract;
using app::transfer::archive::archive_list;

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ArchiveFormats : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        root = tmp / "Downloads";
        fs::create_directories(root);
        access.add_root(root);
        write(root / "site/index.html", "<html></html>");
        write(root / "site/css/a.css", std::string(100'000, 'c'));
        write(root / "note.txt", "hello");
    }
    test::TempDir tmp;
    fs::path root;
    test::GrantedPaths access;
};

TEST_P(ArchiveFormats, RoundTripKeepsNamesAndContents) {
    const std::string format = GetParam();
    const fs::path archive = root / ("pack." + format);
    auto made = archive_create(access, format, archive.string(),
                               {(root / "site").string(), (root / "note.txt").string()});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(app::transfer::archive::archive_format(archive.string()), format);

    auto listed = archive_list(access, archive.string());
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e["name"].get<std::string>());
    EXPECT_NE(std::find(names.begin(), names.end(), "site/index.html"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "note.txt"), names.end());
    EXPECT_EQ(listed->front().begin().key(), "name");

    const fs::path out = root / "out";
    auto count = archive_extract(access, archive.string(), out.string());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(count->get<std::uint32_t>(), 3u);
    EXPECT_EQ(read(out / "site/index.html"), "<html></html>");
    EXPECT_EQ(read(out / "site/css/a.css"), std::string(100'000, 'c'));
    EXPECT_EQ(read(out / "note.txt"), "hello");

    // A second run finds every place taken and writes nothing.
    write(out / "note.txt", "mine");
    auto again = archive_extract(access, archive.string(), out.string());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->get<std::uint32_t>(), 0u);
    EXPECT_EQ(read(out / "note.txt"), "mine");
}

INSTANTIATE_TEST_SUITE_P(Each, ArchiveFormats,
                         testing::Values("zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst"),
                         [](const testing::TestParamInfo<std::string>& p) {
                             std::string n = p.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n == "7z" ? std::string("sevenzip") : n;
                         });

TEST(ArchiveFormat, FromTheLowerCasedName) {
    using app::transfer::archive::archive_format;
    EXPECT_EQ(archive_format("/x/A.TAR.GZ"), "tar.gz");
    EXPECT_EQ(archive_format("/x/a.TGZ"), "tar.gz");
    EXPECT_EQ(archive_format("/x/a.tar"), "tar");
    EXPECT_EQ(archive_format("/x/a.b.ZIP"), "zip");
    EXPECT_EQ(archive_format("/x/a.tar.zst"), "tar.zst");
    EXPECT_EQ(archive_format("/x/noext"), "");
    EXPECT_EQ(archive_format("/x/.hidden"), "");
    EXPECT_EQ(archive_format(".."), "");
    EXPECT_EQ(archive_format("/x/a.gz"), "gz");
}

class ArchiveCommands : public testing::Test {
protected:
    void SetUp() override {
        root = tmp / "Downloads";
        fs::create_directories(root);
        access.add_root(root);
    }
    test::TempDir tmp;
    fs::path root;
    test::GrantedPaths access;
};

TEST_F(ArchiveCommands, RefusalsAndFixedTexts) {
    write(root / "x.RAR", "rar");
    write(root / "x.gz", "gz");
    write(tmp / "elsewhere.zip", "zip");
    EXPECT_EQ(archive_extract(access, (root / "x.RAR").string(), (root / "o").string()).error().text(),
              "RAR arşivleri bu sürümde desteklenmiyor");
    EXPECT_EQ(archive_extract(access, (root / "x.gz").string(), (root / "o").string()).error().text(),
              "Desteklenmeyen format: gz");
    EXPECT_EQ(archive_list(access, (tmp / "elsewhere.zip").string()).error().text(),
              std::string(app::transfer::common::k_no_access));
    EXPECT_EQ(archive_extract(access, (root / "x.gz").string(), (tmp / "o").string()).error().text(),
              std::string(app::transfer::common::k_no_access));
    EXPECT_EQ(archive_extract(access, (root / "x.gz").string(), (root / "a/../o").string()).error().text(),
              std::string(app::transfer::common::k_no_access));
    fs::create_directory_symlink(root, root / "via-link");
    EXPECT_EQ(archive_extract(access, (root / "x.gz").string(), (root / "via-link").string()).error().text(),
              "Bu konuma erişim izni yok.");
}

TEST_F(ArchiveCommands, EncryptedZipEntryFailsTheListing) {
    const fs::path zip = root / "secret.zip";
    test::ArchiveBuilder(zip, "zip", "pw").file("a.txt", "secret");
    EXPECT_FALSE(archive_list(access, zip.string()));
    EXPECT_FALSE(archive_extract(access, zip.string(), (root / "o").string()));
    EXPECT_FALSE(fs::exists(root / "o/a.txt"));
}

TEST_F(ArchiveCommands, ListingShowsFoldersAndLinks) {
    const fs::path tar = root / "l.tar";
    test::ArchiveBuilder(tar, "tar").dir("d/").file("d/f", "12345").symlink("s", "d/f");
    auto listed = archive_list(access, tar.string());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_TRUE((*listed)[0]["isDir"].get<bool>());
    EXPECT_EQ((*listed)[1]["size"].get<std::uint64_t>(), 5u);
    EXPECT_FALSE((*listed)[2]["isDir"].get<bool>());
}

// A small compressed archive can declare millions of empty entries: a listing past its bounds
// fails instead of holding them all.
TEST_F(ArchiveCommands, AListingPastItsBoundsFails) {
    struct Case {
        const char* format;
        std::size_t entries, name_bytes;  // the limits; the archive holds "aaaa", "bbbb", "cccc"
        bool lists;
    };
    for (const Case c : {Case{"tar.gz", 3, 12, true}, Case{"tar.gz", 2, 12, false}, Case{"zip", 2, 12, false},
                         Case{"zip", 3, 11, false}, Case{"7z", 3, 11, false}, Case{"7z", 3, 12, true}}) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.entries << " " << c.name_bytes);
        const fs::path file = root / (std::string("many.") + c.format);
        fs::remove(file);
        test::ArchiveBuilder(file, c.format).file("aaaa", "").file("bbbb", "").file("cccc", "");
        auto listed = app::transfer::archive::list_archive(
            file, c.format, {.entries = c.entries, .name_bytes = c.name_bytes});
        EXPECT_EQ(listed.has_value(), c.lists);
        if (listed) {
            EXPECT_EQ(listed->size(), 3u);
        }
    }
}

TEST_F(ArchiveCommands, SaveTargetIsUsedOnce) {
    write(root / "f.txt", "f");
    const fs::path target = root / "chosen.zip";
    write(target, "old");
    access.add_save_target(target);
    ASSERT_TRUE(archive_create(access, "zip", target.string(), {(root / "f.txt").string()}));
    EXPECT_NE(read(target), "old");
    EXPECT_EQ(archive_create(access, "zip", target.string(), {(root / "f.txt").string()}).error().text(), "exists");
    EXPECT_EQ(archive_create(access, "cpio", (root / "n.cpio").string(), {}).error().text(),
              "Oluşturma için desteklenmeyen format: cpio");
    EXPECT_EQ(archive_create(access, "zip", (tmp / "n.zip").string(), {}).error().text(),
              std::string(app::transfer::common::k_no_access));
}

// More items than the process may hold descriptors at once: each is held only while it is packed.
TEST_F(ArchiveCommands, MoreItemsThanOpenDescriptorsArePacked) {
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    const std::size_t count = 200;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) {
        write(root / "many" / ("f" + std::to_string(i)), std::to_string(i));
        items.push_back((root / "many" / ("f" + std::to_string(i))).string());
    }
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    struct Restore {
        rlimit lim;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{was};
    struct rlimit low = was;
    low.rlim_cur = open_now + count / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (const std::string format : {"tar", "zip"}) {
        const fs::path target = root / ("many." + format);
        auto made = archive_create(access, format, target.string(), items);
        ASSERT_TRUE(made) << format << ": " << made.error().text();
        auto listed = archive_list(access, target.string());
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_EQ(listed->size(), count);
    }
}

TEST_F(ArchiveCommands, ZipRefusesADuplicateNameAndLeavesNothingTarKeepsBoth) {
    write(root / "a/same.txt", "1");
    write(root / "b/same.txt", "2");
    const std::vector<std::string> items{(root / "a/same.txt").string(), (root / "b/same.txt").string()};
    EXPECT_FALSE(archive_create(access, "zip", (root / "d.zip").string(), items));
    EXPECT_TRUE(archive_create(access, "tar.gz", (root / "d.tar.gz").string(), items));
    // A failed archive leaves no part of itself, and a file chosen for replacing keeps its content.
    EXPECT_FALSE(fs::exists(root / "d.zip"));
    const fs::path chosen = root / "chosen.zip";
    write(chosen, "old");
    access.add_save_target(chosen);
    EXPECT_FALSE(archive_create(access, "zip", chosen.string(), items));
    EXPECT_EQ(read(chosen), "old");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"a", "b", "chosen.zip", "d.tar.gz"}));
}

TEST_F(ArchiveCommands, LinksInsideFoldersLeftOutOfZipKeptInTar) {
    write(root / "site/index.html", "i");
    fs::create_symlink("index.html", root / "site/alias");
    ASSERT_TRUE(archive_create(access, "zip", (root / "s.zip").string(), {(root / "site").string()}));
    ASSERT_TRUE(archive_create(access, "tar.gz", (root / "s.tar.gz").string(), {(root / "site").string()}));
    auto zip = archive_list(access, (root / "s.zip").string());
    auto tar = archive_list(access, (root / "s.tar.gz").string());
    ASSERT_TRUE(zip && tar);
    EXPECT_EQ(zip->size(), 2u);  // site/ and site/index.html
    EXPECT_EQ(tar->size(), 3u);
}

// An archive made inside a folder it packs: the file it is being written to is not one of its entries.
TEST_F(ArchiveCommands, AnArchiveMadeInsideAFolderItemLeavesItselfOut) {
    write(root / "site/index.html", "i");
    for (const std::string format : {"zip", "tar.gz", "7z"}) {
        SCOPED_TRACE(format);
        const fs::path out = root / "site" / ("self." + format);
        ASSERT_TRUE(archive_create(access, format, out.string(), {(root / "site").string()}));
        auto listed = archive_list(access, out.string());
        ASSERT_TRUE(listed) << listed.error().text();
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e["name"].get<std::string>());
        std::ranges::sort(names);
        // Archives made before this one are packed like any other file.
        std::vector<std::string> want{"site/", "site/index.html"};
        if (format != "zip") want.push_back("site/self.zip");
        if (format == "7z") want.push_back("site/self.tar.gz");
        std::ranges::sort(want);
        EXPECT_EQ(names, want);
    }
}

// The path guard of the test, but a file is saved at `taken` once the new archive's name was checked.
class SavedMeanwhile final : public app::transfer::common::PathAccess {
public:
    SavedMeanwhile(test::GrantedPaths& inner, fs::path taken) : m_inner(inner), m_taken(std::move(taken)) {}
    Result<fs::path> check(std::string_view path) override {
        if (!fs::exists(m_taken)) write(m_taken, "saved meanwhile");
        return m_inner.check(path);
    }
    void grant(const fs::path& p) override { m_inner.grant(p); }
    std::vector<fs::path> granted_roots() override { return m_inner.granted_roots(); }
    std::optional<fs::path> find_dropped(std::string_view p) override { return m_inner.find_dropped(p); }
    void forget_dropped(const fs::path& p) override { m_inner.forget_dropped(p); }
    void add_save_target(const fs::path& p) override { m_inner.add_save_target(p); }
    bool take_save_target(const fs::path& p) override { return m_inner.take_save_target(p); }
    void add_download_root(const fs::path& p) override { m_inner.add_download_root(p); }
    void set_download_dir(const fs::path& p) override { m_inner.set_download_dir(p); }

private:
    test::GrantedPaths& m_inner;
    fs::path m_taken;
};

// A new archive never replaces a file saved under its name while it was being made; one the user chose
// to replace does.
TEST_F(ArchiveCommands, ANewArchiveKeepsAFileSavedAtItsNameMeanwhile) {
    write(root / "f.txt", "f");
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "chosen" : "new");
        const fs::path target = root / (chosen ? "chosen.zip" : "new.zip");
        if (chosen) access.add_save_target(target);
        SavedMeanwhile meanwhile(access, target);
        auto made = archive_create(meanwhile, "zip", target.string(), {(root / "f.txt").string()});
        if (chosen) {
            EXPECT_TRUE(made);
            EXPECT_NE(read(target), "saved meanwhile");
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().text(), "exists");
            EXPECT_EQ(read(target), "saved meanwhile");
        }
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"chosen.zip", "f.txt", "new.zip"}));
}

// A pipe inside a folder item: opened to be packed, it would wait for a writer for ever, and the
// command runs on the GTK thread.
TEST_F(ArchiveCommands, APipeInsideAFolderFailsTheCreationAtOnce) {
    write(root / "site/index.html", "i");
    ASSERT_EQ(::mkfifo((root / "site/pipe").c_str(), 0600), 0);
    for (const std::string format : {"zip", "tar.gz"}) {
        const fs::path out = root / ("p." + format);
        auto made = std::async(std::launch::async, [&] {
            return archive_create(access, format, out.string(), {(root / "site").string()});
        });
        if (made.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Lets the waiting open go on, so that the test ends.
            const int fd = ::open((root / "site/pipe").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << format << ": the pipe was opened and waited on";
        }
        auto got = made.get();
        ASSERT_FALSE(got) << format;
        EXPECT_EQ(got.error().text(), "not a regular file: site/pipe") << format;
    }
}

// A pipe where the archive was: put there after the path guard looked, it would make a plain open wait
// for a writer on the GTK thread.
TEST(ArchiveReader, APipeAtTheArchivesPathFailsAtOnce) {
    test::TempDir tmp;
    const fs::path pipe = tmp / "a.zip";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    using app::transfer::archive::ArchiveKind;
    for (const auto kind : {ArchiveKind::Tar, ArchiveKind::Zip, ArchiveKind::SevenZip}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto opened = std::async(std::launch::async,
                                 [&] { return app::transfer::archive::ArchiveReader::open(pipe, kind, {}, "list"); });
        if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Lets the waiting open go on, so that the test ends.
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the pipe was opened and waited on";
        }
        auto got = opened.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "not a regular file: " + pipe.string());
    }
}

}  // namespace
}  // namespace velorn
