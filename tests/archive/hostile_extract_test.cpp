// Hostile archives: nothing may be written outside the destination, whatever the entries say.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/src/archive/archive_commands.hpp"
#include "tests/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// A tar whose only entry declares far more data than the archive holds.
void write_truncated_tar(const fs::path& file) {
    char header[512] = {};
    std::snprintf(header, 100, "%s", "big.bin");
    std::snprintf(header + 100, 8, "%07o", 0644);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::memcpy(header + 124, "77777777777", 11);  // ~8 GiB declared
    std::memcpy(header + 136, "00000000000", 11);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    std::ofstream out(file, std::ios::binary);
    out.write(header, sizeof header);
    out << std::string(4096, 'x');
}

struct HostileCase {
    std::string name;
    std::string format;  // "tar", "tar.gz", "zip", "7z"
    // Builds the archive; `outside` is a folder next to the destination.
    std::function<void(const fs::path& archive, const fs::path& outside)> build;
    bool link_in_dest = false;  // the destination already holds "link" -> outside
    bool expect_error = false;
    std::uint32_t expect_count = 0;
};

std::string case_name(const testing::TestParamInfo<HostileCase>& info) { return info.param.name; }

class HostileArchive : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, WritesNothingOutsideTheDestination) {
    const HostileCase& c = GetParam();
    test::TempDir tmp;
    const fs::path root = tmp / "Downloads";
    const fs::path dest = root / "out";
    const fs::path outside = tmp / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    test::GrantedPaths access;
    access.add_root(root);

    const fs::path archive = root / ("hostile." + c.format);
    c.build(archive, outside);
    if (c.link_in_dest) fs::create_directory_symlink(outside, dest / "link");

    auto result = app::archive::archive_extract(access, archive.string(), dest.string());

    EXPECT_EQ(count_files(outside), 0u) << "an entry escaped the destination";
    if (c.expect_error) {
        EXPECT_FALSE(result.has_value());
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->get<std::uint32_t>(), c.expect_count);
    }
}

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases;
    for (std::string format : {"tar", "tar.gz", "zip", "7z"}) {
        const bool tar = format.starts_with("tar");
        const bool sevenzip = format == "7z";
        std::string tag = format == "tar.gz" ? "targz" : format == "7z" ? "sevenzip" : format;

        cases.push_back({tag + "_absolute", format,
                         [format](const fs::path& a, const fs::path& outside) {
                             test::ArchiveBuilder(a, format).file((outside / "abs.txt").string(), "x");
                         },
                         false, sevenzip, tar ? 1u : 0u});
        cases.push_back({tag + "_dotdot", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("../../outside/up.txt", "x").file("ok.txt", "y");
                         },
                         false, sevenzip, 1u});
        cases.push_back({tag + "_symlink_then_file", format,
                         [format](const fs::path& a, const fs::path& outside) {
                             test::ArchiveBuilder(a, format)
                                 .symlink("link", outside.string())
                                 .file("link/evil.txt", "x");
                         },
                         false, false, 1u});
        cases.push_back({tag + "_existing_link_in_dest", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("link/evil.txt", "x");
                         },
                         true, true, 0u});
        cases.push_back({tag + "_existing_link_replaced", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("link", "x");
                         },
                         true, false, 0u});
        if (tar) {
            cases.push_back({tag + "_hardlink_outside", format,
                             [format](const fs::path& a, const fs::path& outside) {
                                 test::ArchiveBuilder(a, format).hardlink("h", (outside / "x").string());
                             },
                             false, false, 0u});
        }
    }
    cases.push_back({"tar_huge_declared_size", "tar",
                     [](const fs::path& a, const fs::path&) { write_truncated_tar(a); }, false, true, 0u});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileArchive, testing::ValuesIn(hostile_cases()), case_name);

}  // namespace
}  // namespace velorn
