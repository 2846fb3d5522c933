// The reader's own text of an entry it cannot read reaches the caller as one clean line: some of its
// messages end with a line feed, which would break the line the user or a log shows.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/src/transfer/archive/extract.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveEntryErrors, AnEntryOfTheWrongSizeFailsWithTheReadersTextOnOneLine) {
    test::TempDir dir;
    const fs::path zip = dir.path() / "broken.zip";
    { test::ArchiveBuilder(zip, "zip").file("a.js", std::string(5000, 'x')); }
    std::string bytes;
    {
        std::ifstream in(zip, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    }
    // The local header says "stored" while the data is deflated: the entry reads short.
    ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    bytes[8] = 0;
    bytes[9] = 0;
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    const auto out = dir.path() / "out";
    fs::create_directories(out);
    auto extracted = app::transfer::archive::extract_zip(zip, out);
    ASSERT_FALSE(extracted);
    const std::string text = extracted.error().text();
    EXPECT_TRUE(text.starts_with("ZIP uncompressed data is wrong size (read ")) << text;
    EXPECT_TRUE(text.ends_with(", expected 5000)")) << text;
}

}  // namespace
}  // namespace velorn
