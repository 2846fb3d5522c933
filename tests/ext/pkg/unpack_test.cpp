#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/src/ext/package/place.hpp"
#include "app/src/ext/package/unpack.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/ext/pkg/package_fixture.hpp"
#include "tests/support/memory_limit.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using app::ext::place_package;
using app::ext::unpack_package;

class Unpack : public ::testing::Test {
  protected:
    fs::path root = fs::path(::testing::TempDir()) / ("ext_pkg_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<std::string> listing(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string read_all(const fs::path& p) { return core::fs::read_file(p).value_or("<missing>"); }

TEST_F(Unpack, WritesFilesFoldersAndReturnsTheManifest) {
    const std::string zip = bytes_of(package_entries(
        test_manifest(), {{.name = "assets/"}, {.name = "assets/main.js", .data = "let a = 1;", .deflate = true},
                          {.name = ".well-known/x.json", .data = "{}"}}));
    auto r = unpack_package(as_span(zip), root / "out");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->manifest.id, "acme.notes-plus");
    EXPECT_EQ(read_all(root / "out/assets/main.js"), "let a = 1;");
    EXPECT_EQ(r->files.size(), 5u);
    EXPECT_EQ(r->files.at("assets/main.js"), core::transfer::sha256_hex("let a = 1;"));
}

struct Hostile {
    std::string what;
    std::vector<ZipEntry> extra;
    std::string error;
};

TEST_F(Unpack, HostilePackagesFailBeforeAnyFolderIsMade) {
    const std::vector<Hostile> cases = {
        {"zip slip", {{.name = "../evil.js", .data = "x"}}, "geçersiz yol: ../evil.js"},
        {"nested slip", {{.name = "a/../../evil.js", .data = "x"}}, "geçersiz yol: a/../../evil.js"},
        {"leading slash", {{.name = "/etc/evil.js", .data = "x"}}, "geçersiz yol: /etc/evil.js"},
        // The reader turns a backslash into a slash.
        {"backslash", {{.name = "\\evil.js", .data = "x"}}, "geçersiz yol: /evil.js"},
        {"folder slip", {{.name = "../"}}, "geçersiz yol: ../"},
        {"device stem", {{.name = "con.txt", .data = "x"}}, "geçersiz yol: con.txt"},
        {"superscript device", {{.name = "COM\u00B9.js", .data = "x"}}, "geçersiz yol: COM\u00B9.js"},
        {"trailing dot", {{.name = "a.", .data = "x"}}, "geçersiz yol: a."},
        {"trailing space", {{.name = "x.js ", .data = "x"}}, "geçersiz yol: x.js "},
        {"hidden", {{.name = ".hidden/x.js", .data = "x"}}, "geçersiz yol: .hidden/x.js"},
        {"symbolic link", {{.name = "link.js", .data = "/etc/passwd", .unix_mode = 0120777}},
         "sembolik bağ yasak: link.js"},
        {"forbidden type", {{.name = "run.bat", .data = "x"}}, "izin verilmeyen dosya türü: run.bat"},
        {"no type", {{.name = "LICENSE", .data = "x"}}, "izin verilmeyen dosya türü: LICENSE"},
        {"case twin", {{.name = "main.js", .data = "a"}, {.name = "main.JS", .data = "b"}}, "yinelenen yol: main.JS"},
        {"declared size past the budget",
         {{.name = "big.js", .data = "x", .declared_size = static_cast<std::uint32_t>(app::ext::k_unpacked_max_bytes + 1)}},
         "açılmış paket 60 MB'ı aşıyor"},
    };
    for (const auto& c : cases) {
        const std::string zip = bytes_of(package_entries(test_manifest(), c.extra));
        const fs::path out = root / "out";
        auto r = unpack_package(as_span(zip), out);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(out)) << c.what;
        EXPECT_FALSE(fs::exists(root / "evil.js")) << c.what;
    }
}

TEST_F(Unpack, UnreadableEntriesAreRefused) {
    struct Case {
        std::string what;
        std::vector<ZipEntry> extra;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"encrypted entry", {{.name = "secret.js", .data = "xxxxxxxxxxxxxxxx", .encrypted = true}}, "paket okunamadı: "},
        {"name not UTF-8", {{.name = "caf\xe9.js", .data = "x", .utf8_flag = true}}, "paket okunamadı: "},
        // The reader names an entry by its local header: one that names another file than the
        // directory lists is refused before anything is written.
        {"central and local names differ", {{.name = "a.js", .data = "x", .local_name = std::string("../a.js")}},
         "paket okunamadı: yerel başlık merkezi dizinden başka bir ad taşıyor: a.js"},
        {"a listed file written under another name",
         {{.name = "good.js", .data = "x"}, {.name = "a.js", .data = "evil()", .local_name = std::string("evil.js")}},
         "paket okunamadı: yerel başlık merkezi dizinden başka bir ad taşıyor: a.js"},
    };
    for (const auto& c : cases) {
        const std::string zip = bytes_of(package_entries(test_manifest(), c.extra));
        auto r = unpack_package(as_span(zip), root / "out");
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.what << ": " << r.error().text();
        EXPECT_FALSE(fs::exists(root / "out")) << c.what;
        EXPECT_FALSE(fs::exists(root / "a.js")) << c.what;
    }
    auto not_zip = unpack_package(as_span(std::string("not a zip at all")), root / "out");
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error().text().starts_with("paket ZIP değil: ")) << not_zip.error().text();
}

// The directory is read with its ZIP64 records where a writer used them: such a package unpacks, and its
// local headers are held to the directory the same way.
TEST_F(Unpack, Zip64DirectoriesAreReadAndCheckedLikeOthers) {
    const std::string good = build_zip(package_entries(test_manifest(), {{.name = "a.js", .data = "a()"}}), true);
    auto r = unpack_package(as_span(good), root / "out");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_all(root / "out/a.js"), "a()");
    const std::string bad = build_zip(
        package_entries(test_manifest(), {{.name = "a.js", .data = "evil()", .local_name = std::string("b.js")}}), true);
    auto refused = unpack_package(as_span(bad), root / "out2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "paket okunamadı: yerel başlık merkezi dizinden başka bir ad taşıyor: a.js");
    EXPECT_FALSE(fs::exists(root / "out2"));
}

// A directory entry must point at a local header: one that points elsewhere refuses the package.
TEST_F(Unpack, ADirectoryEntryWithoutItsLocalHeaderIsRefused) {
    std::string zip = bytes_of(package_entries(test_manifest(), {{.name = "a.js", .data = "a()"}}));
    const auto second = zip.find("PK\x03\x04", 4);
    ASSERT_NE(second, std::string::npos);
    zip[second + 3] = '\x05';
    auto r = unpack_package(as_span(zip), root / "out");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("paket okunamadı: yerel başlık yok: ")) << r.error().text();
    EXPECT_FALSE(fs::exists(root / "out"));
}

TEST_F(Unpack, EntryCountLimitCountsFolders) {
    for (const std::size_t total : {std::size_t{2000}, std::size_t{2001}}) {
        std::vector<ZipEntry> extra = {{.name = "d/"}};
        while (extra.size() + 3 < total) extra.push_back({.name = "d/f" + std::to_string(extra.size()) + ".js", .data = ""});
        const std::string zip = bytes_of(package_entries(test_manifest(), extra));
        auto r = unpack_package(as_span(zip), root / "out");
        if (total == 2000) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "pakette 2000'den çok dosya var");
            EXPECT_FALSE(fs::exists(root / "out"));
        }
        fs::remove_all(root / "out");
    }
}

TEST_F(Unpack, BudgetIsExactAndAZipBombThatUnderstatesItsSizeStops) {
    const std::size_t base = test_manifest().dump().size() + std::string("<svg/>").size() +
                             std::string("<!doctype html><p>hi</p>").size();
    const std::size_t fill = app::ext::k_unpacked_max_bytes - base;
    const std::string exact = bytes_of(package_entries(test_manifest(), {{.name = "fill.txt", .data = std::string(fill, 'z'), .deflate = true}}));
    auto ok = unpack_package(as_span(exact), root / "ok");
    ASSERT_TRUE(ok) << ok.error().text();

    // One byte more, from a single highly compressed entry.
    const std::string over = bytes_of(package_entries(
        test_manifest(), {{.name = "fill.txt", .data = std::string(fill + 1, 'z'), .deflate = true}}));
    auto r = unpack_package(as_span(over), root / "over");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "açılmış paket 60 MB'ı aşıyor");
    EXPECT_FALSE(fs::exists(root / "over"));  // refused by the declared sizes, before any folder

    // A bomb whose headers claim 10 bytes: the writing pass stops reading at the budget.
    const std::string bomb = bytes_of(package_entries(
        test_manifest(), {{.name = "fill.txt", .data = std::string(100u << 20, 'z'), .deflate = true, .declared_size = 10}}));
    ASSERT_LT(bomb.size(), 400u * 1024);
    r = unpack_package(as_span(bomb), root / "bomb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "açılmış paket 60 MB'ı aşıyor");
    EXPECT_FALSE(fs::exists(root / "bomb/fill.txt"));
}

TEST_F(Unpack, ManifestAndTheFilesItNames) {
    struct Case {
        std::string what;
        std::vector<ZipEntry> entries;
        std::string error;
    };
    OJson bad = test_manifest();
    bad["apiVersion"] = "one";
    const std::vector<Case> cases = {
        {"no manifest", {{.name = "icon.svg", .data = "<svg/>"}}, "pakette velorn.json yok"},
        {"manifest not UTF-8", {{.name = "velorn.json", .data = "{\"id\":\"\xff\"}"}}, "pakette velorn.json yok"},
        {"icon missing", {{.name = "velorn.json", .data = test_manifest().dump()}, {.name = "index.html", .data = "x"}},
         "manifestteki dosya pakette yok: icon.svg"},
        {"icon is a folder",
         {{.name = "velorn.json", .data = test_manifest().dump()}, {.name = "icon.svg/"}, {.name = "index.html", .data = "x"}},
         "manifestteki dosya pakette yok: icon.svg"},
    };
    for (const auto& c : cases) {
        auto r = unpack_package(as_span(bytes_of(c.entries)), root / c.what);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
    auto invalid = unpack_package(as_span(bytes_of(package_entries(bad))), root / "invalid");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().text().starts_with("velorn.json geçersiz: ")) << invalid.error().text();
}

TEST_F(Unpack, PackageSizeLimitIsTestedFirst) {
    std::string big(app::ext::k_package_max_bytes + 1, '\0');
    auto r = unpack_package(as_span(big), root / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "paket 20 MB'tan büyük");
}

class Place : public Unpack {
  protected:
    fs::path version_dir() { return root / "pkg/acme.notes-plus/1.2.3"; }
    // An earlier copy in place, to see that failures leave it alone.
    void put_old_copy() {
        fs::create_directories(version_dir());
        std::ofstream(version_dir() / "old.js") << "old";
    }
};

TEST_F(Place, SizeAndDigestAreCheckedBeforeAnythingIsWritten) {
    put_old_copy();
    const std::string zip = bytes_of(package_entries(test_manifest()));
    OJson rec = release_for(zip, test_manifest());
    rec["size"] = zip.size() + 1;
    auto r = place_package(as_span(zip), release_record(rec), "0.3.9", version_dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "paket boyutu imzalı kayıtla uyuşmuyor");
    rec = release_for(zip + "x", test_manifest());
    rec["size"] = zip.size();
    r = place_package(as_span(zip), release_record(rec), "0.3.9", version_dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "paket özeti imzalı kayıtla uyuşmuyor");
    EXPECT_EQ(listing(version_dir().parent_path()), std::vector<std::string>{"1.2.3"});
    EXPECT_EQ(read_all(version_dir() / "old.js"), "old");
}

TEST_F(Place, ReplacesTheOldCopyAndWritesTheFileList) {
    put_old_copy();
    const std::string zip = bytes_of(package_entries(test_manifest()));
    OJson rec = release_for(zip, test_manifest());
    std::string upper = rec["sha256"].get<std::string>();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rec["sha256"] = upper;
    auto r = place_package(as_span(zip), release_record(rec), "0.3.9", version_dir());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(listing(version_dir().parent_path()), (std::vector<std::string>{"1.2.3", "1.2.3.files.json"}));
    EXPECT_FALSE(fs::exists(version_dir() / "old.js"));
    EXPECT_TRUE(app::ext::package_files_intact(version_dir()));
}

TEST_F(Place, FailuresLeaveTheOldCopyAndNoTemporaryFolder) {
    struct Case {
        std::string what;
        OJson manifest;
        std::vector<ZipEntry> extra;
        std::string error;
    };
    OJson newer = test_manifest();
    newer["minAppVersion"] = "0.4.0";
    const std::vector<Case> cases = {
        {"hostile entry", test_manifest(), {{.name = "../x.js", .data = "x"}}, "geçersiz yol: ../x.js"},
        {"other version inside", test_manifest("acme.notes-plus", "1.2.4"), {},
         "manifest kimliği/sürümü imzalı kayıtla uyuşmuyor"},
        {"newer application needed", newer, {}, "bu uzantı uygulamanın 0.4.0 ya da üstünü istiyor"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / "pkg");
        put_old_copy();
        const std::string zip = bytes_of(package_entries(c.manifest, c.extra));
        OJson rec = release_for(zip, c.manifest);
        rec["version"] = "1.2.3";
        auto r = place_package(as_span(zip), release_record(rec), "0.3.9", version_dir());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
        EXPECT_EQ(listing(version_dir().parent_path()), std::vector<std::string>{"1.2.3"}) << c.what;
        EXPECT_EQ(read_all(version_dir() / "old.js"), "old") << c.what;
    }
}

TEST_F(Place, FilesChangedAddedOrMissingAfterInstallAreFound) {
    const std::string zip = bytes_of(package_entries(test_manifest(), {{.name = "a/b.js", .data = "b"}}));
    ASSERT_TRUE(place_package(as_span(zip), release_record(release_for(zip, test_manifest())), "0.3.9", version_dir()));
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"changed", [&] { std::ofstream(version_dir() / "a/b.js") << "c"; }, "paket dosyası değişmiş: a/b.js"},
        {"added", [&] { std::ofstream(version_dir() / "a/new.js") << "n"; }, "pakete dosya eklenmiş: a/new.js"},
        {"missing", [&] { fs::remove(version_dir() / "a/b.js"); }, "paket dosyası eksik: a/b.js"},
        {"replaced by a link",
         [&] {
             fs::remove(version_dir() / "a/b.js");
             fs::create_symlink("/etc/passwd", version_dir() / "a/b.js");
         },
         "pakete dosya eklenmiş: a/b.js"},
        {"list gone", [&] { fs::remove(app::ext::package_files_path(version_dir())); }, "paket dosya listesi yok"},
    };
    for (const auto& c : cases) {
        fs::remove_all(version_dir());
        ASSERT_TRUE(place_package(as_span(zip), release_record(release_for(zip, test_manifest())), "0.3.9", version_dir()));
        ASSERT_TRUE(app::ext::package_files_intact(version_dir())) << c.what;
        c.change();
        auto r = app::ext::package_files_intact(version_dir());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
}

// The check of an installed copy hashes each file in pieces and no further than a package may unpack
// to: a file grown past it (to many gigabytes, sparse here) is a changed file, found in a child whose
// memory may grow by 256 MiB at most, and a file of exactly the bound whose digest is listed is intact.
TEST_F(Place, FilesPastWhatAPackageUnpacksToAreChangedAndNotReadWhole) {
    const std::string zip = bytes_of(package_entries(test_manifest(), {{.name = "a/b.js", .data = "b"}}));
    ASSERT_TRUE(place_package(as_span(zip), release_record(release_for(zip, test_manifest())), "0.3.9", version_dir()));
    constexpr std::uintmax_t bound = app::ext::k_unpacked_max_bytes;
    struct Case {
        std::uintmax_t size;
        bool intact;
    };
    const Case cases[] = {{bound, true}, {bound + 1, false}, {std::uintmax_t{64} << 30, false}};
    const fs::path file = version_dir() / "a/b.js";
    const fs::path list_path = app::ext::package_files_path(version_dir());
    for (const auto& c : cases) {
        fs::resize_file(file, c.size);
        // The list names the file's own digest wherever it can be had, so only the bound tells them apart.
        OJson list = OJson::parse(read_all(list_path));
        std::string content;  // "b", then the zeros the file grew by
        if (c.size <= bound + 1) {
            content.assign(c.size, '\0');
            content[0] = 'b';
        }
        list["a/b.js"] = content.empty() ? std::string(64, '0') : core::transfer::sha256_hex(content);
        ASSERT_TRUE(core::fs::write_state_file(list_path, list.dump()));
        const int status = test::run_with_memory_limit(std::size_t{256} << 20, [&] {
            const auto r = app::ext::package_files_intact(version_dir());
            if (r) return c.intact ? 0 : 3;
            return !c.intact && r.error().text() == "paket dosyası değişmiş: a/b.js" ? 0 : 4;
        });
        EXPECT_EQ(status, 0) << c.size << " bytes (3: found intact; 4: another failure; 125: it threw "
                                          "(std::bad_alloc); -1: the child ended abnormally)";
    }
}

// A process killed at each step of a placement leaves one whole copy under the version's name, and
// the next placement cleans up after it.
TEST_F(Place, KillDuringPlacementLeavesOneWholeCopy) {
    const std::string old_zip = bytes_of(package_entries(test_manifest(), {{.name = "old.js", .data = "old"}}));
    const std::string new_zip = bytes_of(package_entries(test_manifest(), {{.name = "new.js", .data = "new"}}));
    for (const auto step : {app::ext::PlaceStep::Unpacked, app::ext::PlaceStep::Exchanged}) {
        fs::remove_all(root / "pkg");
        ASSERT_TRUE(place_package(as_span(old_zip), release_record(release_for(old_zip, test_manifest())), "0.3.9",
                                  version_dir()));
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipefd[0]);
            (void)place_package(as_span(new_zip), release_record(release_for(new_zip, test_manifest())), "0.3.9",
                                version_dir(), [&](app::ext::PlaceStep s) {
                                    if (s != step) return;
                                    const char b = 1;
                                    (void)!::write(pipefd[1], &b, 1);
                                    while (true) ::pause();
                                });
            ::_exit(3);
        }
        ::close(pipefd[1]);
        char b = 0;
        ASSERT_EQ(::read(pipefd[0], &b, 1), 1);  // the child is at the step
        ::close(pipefd[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        const bool has_old = fs::exists(version_dir() / "old.js");
        const bool has_new = fs::exists(version_dir() / "new.js");
        EXPECT_NE(has_old, has_new);
        EXPECT_EQ(has_new, step == app::ext::PlaceStep::Exchanged);
        EXPECT_TRUE(fs::exists(version_dir() / "velorn.json"));

        // The next placement removes what the killed one left and ends with the new copy only.
        ASSERT_TRUE(place_package(as_span(new_zip), release_record(release_for(new_zip, test_manifest())), "0.3.9",
                                  version_dir()));
        EXPECT_EQ(listing(version_dir().parent_path()), (std::vector<std::string>{"1.2.3", "1.2.3.files.json"}));
        EXPECT_TRUE(app::ext::package_files_intact(version_dir()));
    }
}

}  // namespace
}  // namespace velorn::test_ext_pkg
