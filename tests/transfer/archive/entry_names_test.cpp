// Entry names with letters outside ASCII are read as UTF-8 whatever the process locale.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/transfer/archive/commands.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace entry_names_test {

namespace fs = std::filesystem;

// The process runs under the C locale for the length of a test.
class CLocale {
public:
    CLocale() : m_before(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, m_before.c_str()); }

private:
    std::string m_before;
};

class NonAsciiNames : public testing::TestWithParam<std::string> {};

TEST_P(NonAsciiNames, AreListedAndExtractedUnderTheCLocale) {
    const std::string format = GetParam();
    const std::string folder = "çalışma";
    const std::string leaf = "ğüşö 日本.txt";
    test::TempDir tmp;
    const fs::path root = tmp / "Downloads";
    fs::create_directories(root);
    test::GrantedPaths access;
    access.add_root(root);
    const fs::path archive = root / ("names." + format);
    test::ArchiveBuilder(archive, format).file(folder + "/" + leaf, "abc").file("plain.txt", "x");

    const CLocale c_locale;
    auto listed = app::transfer::archive::archive_list(access, archive.string());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["name"], folder + "/" + leaf);
    EXPECT_EQ((*listed)[1]["name"], "plain.txt");

    const fs::path dest = root / "out";
    auto extracted = app::transfer::archive::archive_extract(access, archive.string(), dest.string());
    ASSERT_TRUE(extracted) << extracted.error().text();
    EXPECT_EQ(extracted->get<std::uint32_t>(), 2u);
    std::ifstream in(dest / folder / leaf, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "abc");
}

TEST_P(NonAsciiNames, AreWrittenAsUtf8UnderTheCLocale) {
    const std::string format = GetParam();
    test::TempDir tmp;
    const fs::path root = tmp / "Downloads";
    fs::create_directories(root / "çalışma");
    std::ofstream(root / "çalışma" / "ğüşö.txt") << "abc";
    test::GrantedPaths access;
    access.add_root(root);
    const fs::path archive = root / ("made." + format);

    const CLocale c_locale;
    auto made = app::transfer::archive::archive_create(access, format, archive.string(),
                                                       {(root / "çalışma").string()});
    ASSERT_TRUE(made) << made.error().text();
    auto listed = app::transfer::archive::archive_list(access, archive.string());
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e["name"].get<std::string>());
    EXPECT_NE(std::find(names.begin(), names.end(), "çalışma/ğüşö.txt"), names.end()) << testing::PrintToString(names);
}

std::string format_tag(const testing::TestParamInfo<std::string>& p) {
    return p.param == "tar.gz" ? std::string("targz") : p.param == "7z" ? std::string("sevenzip") : p.param;
}

INSTANTIATE_TEST_SUITE_P(Formats, NonAsciiNames, testing::Values("zip", "7z", "tar", "tar.gz"), format_tag);

}  // namespace entry_names_test
}  // namespace velorn
