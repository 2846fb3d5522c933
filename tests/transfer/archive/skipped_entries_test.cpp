// Entries that are not written cost the decoding of their data all the same: a small archive of
// skipped entries, and the listing of one, are held to the limit an extraction is held to.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/src/transfer/archive/commands.hpp"
#include "app/src/transfer/archive/list.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_too_large = "archive expands beyond the extraction limit of ";
const app::transfer::archive::ExpansionLimits k_small{.ratio = 10, .floor = 1u << 20};

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct SkipCase {
    std::string format;
    std::string skipped;  // the name of the entry of zeros: a name not written, or one already there
};

std::string skip_case_name(const testing::TestParamInfo<SkipCase>& info) {
    std::string tag = info.param.format + (info.param.skipped == "here.bin" ? "_existing" : "_dotdot");
    for (char& c : tag)
        if (c == '.') c = '_';
    return tag;
}

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.format << " " << c.skipped; }

class SkippedEntries : public testing::TestWithParam<SkipCase> {
  protected:
    void SetUp() override {
        root = tmp / "Downloads";
        dest = root / "out";
        fs::create_directories(dest);
        access.add_root(root);
        archive = root / ("bomb." + GetParam().format);
        // 4 MiB of zeros, a few KiB compressed: past the small limit, far within the default one.
        test::ArchiveBuilder(archive, GetParam().format)
            .file(GetParam().skipped, std::string(4u << 20, '\0'))
            .file("after.txt", "y");
        std::ofstream(dest / "here.bin") << "mine";
    }
    test::TempDir tmp;
    fs::path root, dest, archive;
    test::GrantedPaths access;
};

TEST_P(SkippedEntries, CountAgainstTheExtractionLimit) {
    auto stopped = app::transfer::archive::archive_extract(access, archive.string(), dest.string(),
                                                           {.expansion = k_small});
    ASSERT_FALSE(stopped) << "extracted " << stopped->dump();
    EXPECT_TRUE(stopped.error().text().starts_with(k_too_large)) << stopped.error().text();
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
    EXPECT_EQ(text_of(dest / "here.bin"), "mine");

    auto whole = app::transfer::archive::archive_extract(access, archive.string(), dest.string());
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->get<std::uint32_t>(), 1u);
    EXPECT_EQ(text_of(dest / "after.txt"), "y");
    EXPECT_EQ(text_of(dest / "here.bin"), "mine");
}

std::vector<SkipCase> skip_cases() {
    std::vector<SkipCase> cases;
    for (std::string format : {"tar.gz", "tar.bz2", "tar.xz", "tar.zst", "zip", "7z"}) {
        cases.push_back({format, "here.bin"});
        // A 7z name with ".." fails the extraction before its data is read.
        if (format != "7z") cases.push_back({format, "../skipped"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, SkippedEntries, testing::ValuesIn(skip_cases()), skip_case_name);

// Listing a compressed tar or 7z decodes every entry's data to reach the next header.
TEST(ArchiveListing, EntrySizesCountAgainstTheLimit) {
    test::TempDir tmp;
    for (std::string format : {"tar.gz", "tar.bz2", "tar.xz", "tar.zst", "zip", "7z"}) {
        SCOPED_TRACE(format);
        const fs::path archive = tmp / ("bomb." + format);
        test::ArchiveBuilder(archive, format)
            .file("zeros", std::string(4u << 20, '\0'))
            .file("after.txt", "y");
        auto stopped = app::transfer::archive::list_archive(archive, format, {}, k_small);
        ASSERT_FALSE(stopped) << stopped->size() << " entries listed";
        EXPECT_TRUE(stopped.error().text().starts_with(k_too_large)) << stopped.error().text();
        auto whole = app::transfer::archive::list_archive(archive, format);
        ASSERT_TRUE(whole) << whole.error().text();
        EXPECT_EQ(whole->size(), 2u);
    }
}

}  // namespace
}  // namespace velorn
