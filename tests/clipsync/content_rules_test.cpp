#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "core/src/clipsync/content_blocks.hpp"
#include "core/src/clipsync/files_question.hpp"
#include "core/src/clipsync/mime_table.hpp"
#include "core/src/clipsync/privacy_markers.hpp"
#include "core/src/clipsync/send_now.hpp"
#include "core/src/sync/block_hash.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::clipsync {
namespace content_rules_test {

TEST(ClipBlocks, CutsFourMebibyteBlocks) {
    constexpr std::size_t mib = 1024 * 1024;
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {0, {}}, {1, {1}}, {4 * mib, {4 * mib}}, {8 * mib, {4 * mib, 4 * mib}}, {9 * mib, {4 * mib, 4 * mib, mib}},
    };
    for (const auto& [size, lengths] : cases) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / mib);
        auto cut = cut_content_blocks(bytes);
        EXPECT_EQ(cut.hash, sync::sha256_hex(bytes));
        ASSERT_EQ(cut.blocks.size(), lengths.size()) << size;
        std::size_t at = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(cut.blocks[i], sync::sha256_hex(std::span(bytes).subspan(at, lengths[i])));
            at += lengths[i];
        }
    }
    EXPECT_EQ(cut_content_blocks({}).hash, sync::k_empty_sha256);
}

TEST(ClipBlocks, BlockCheckAnswers) {
    const std::vector<std::string> all{"h1", "h2", "h3"};
    struct Case {
        int status;
        std::string_view body;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {200, R"({"missing":["h2"]})", {"h2"}},
        {200, R"({"missing":[]})", {}},
        {204, R"({"missing":["h3","h1"],"extra":1})", {"h3", "h1"}},
        // a 2xx answer without a usable list names nothing as stored: everything is uploaded
        {200, "{}", all},
        {200, "not json", all},
        {200, "<html>ok</html>", all},
        {200, R"({"missing":"h1"})", all},
        {200, R"({"missing":["h1",2]})", all},
        {200, R"(["h1"])", all},
        {500, R"({"missing":[]})", all},
        {507, "", all},
        {302, R"({"missing":[]})", all},
    };
    for (const auto& c : cases) EXPECT_EQ(missing_blocks_from_check(c.status, c.body, all), c.missing) << c.body;
    EXPECT_EQ(blocks_to_upload({"a", "b", "a", "c"}, {"a", "zz"}), (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(blocks_to_upload({"a"}, {"A"}).empty());
}

TEST(ClipBlocks, ItemBodies) {
    EXPECT_EQ(text_item_body("").dump(), R"({"kind":"text","text":""})");
    ClipBlob blob{"file", "", "", {}};
    EXPECT_EQ(content_item_body(blob, cut_content_blocks(blob.bytes)).dump(),
              std::string(R"({"kind":"file","mime":"","fileName":"","size":0,"hash":")") +
                  std::string(sync::k_empty_sha256) + R"(","blocks":[]})");
}

TEST(ClipPrivacy, Markers) {
    using Values = std::map<std::string, std::string, std::less<>>;
    struct Case {
        std::vector<std::string> targets;
        Values values;
        bool is_private;
    };
    const std::string zero(4, '\0');
    const std::string one("\x01\0\0\0", 4);
    const Case cases[] = {
        {{"UTF8_STRING", "TARGETS"}, {}, false},
        {{}, {}, false},
        {{"UTF8_STRING", "x-kde-passwordManagerHint"}, {{"x-kde-passwordManagerHint", "secret"}}, true},
        {{"UTF8_STRING", "x-kde-passwordManagerHint"}, {{"x-kde-passwordManagerHint", "other"}}, false},
        // A hint that cannot be read (an owner answering it as another type) might be "secret".
        {{"UTF8_STRING", "x-kde-passwordManagerHint"}, {}, true},
        {{"ExcludeClipboardContentFromMonitorProcessing"}, {}, true},
        {{"CanIncludeInClipboardHistory"}, {{"CanIncludeInClipboardHistory", zero}}, true},
        {{"CanIncludeInClipboardHistory"}, {{"CanIncludeInClipboardHistory", one}}, false},
        {{"CanIncludeInClipboardHistory"}, {{"CanIncludeInClipboardHistory", "\x01"}}, true},
        {{"CanIncludeInClipboardHistory"}, {}, true},
        {{"CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"},
         {{"CanIncludeInClipboardHistory", one}, {"CanUploadToCloudClipboard", zero}}, true},
        {{"CanUploadToCloudClipboard"}, {{"CanUploadToCloudClipboard", one + "tail"}}, false},
    };
    for (const auto& c : cases) {
        auto read = [&](std::string_view t) -> std::optional<std::string> {
            auto it = c.values.find(t);
            if (it == c.values.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(clip_content_is_private(c.targets, read), c.is_private) << testing::PrintToString(c.targets);
    }
}

TEST(ClipMime, TableRules) {
    const auto table = MimeTable::parse(
        "# comment line text/x-not ext\n"
        "image/png\t\tpng\n"
        "application/vnd.first\tdup\n"
        "application/vnd.second\tdup other\n"
        "text/plain txt  text # trailing comment\n"
        "notatype ext\n"
        "\n"
        "application/x-last lst");
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.png", "image/png"}, {"A.PNG", "image/png"}, {"x.dup", "application/vnd.first"},
        {"x.other", "application/vnd.second"}, {"notes.txt", "text/plain"}, {"b.lst", "application/x-last"},
        {"noext", "application/octet-stream"}, {".png", "application/octet-stream"}, {"..", "application/octet-stream"},
        {"a.", "application/octet-stream"}, {"x.ext", "application/octet-stream"}, {"x.comment", "application/octet-stream"},
        {"weird.\xff", "application/octet-stream"}, {".hidden.png", "image/png"},
    };
    for (auto [name, type] : cases) EXPECT_EQ(table.type_for_name(name), type) << name;
}

TEST(ClipMime, SystemTable) {
    if (MimeTable::system().size() == 0) GTEST_SKIP() << "/etc/mime.types (package media-types) is not installed";
    EXPECT_EQ(mime_for_path("/tmp/x/photo.png"), "image/png");
    EXPECT_EQ(mime_for_path("/tmp/report.pdf"), "application/pdf");
    EXPECT_EQ(mime_for_path("/tmp/Makefile"), "application/octet-stream");
}

TEST(ClipFilesQuestion, Wording) {
    const std::string long_name(100, 'x');
    auto en = clip_files_question({"a.txt", long_name}, true);
    EXPECT_EQ(en.title, "Paste files");
    EXPECT_EQ(en.message, "Allow the app to read 2 copied file(s) from the clipboard and attach them?\n• a.txt\n• " +
                              std::string(80, 'x'));
    EXPECT_EQ(en.accept, "Attach");
    EXPECT_EQ(en.reject, "Cancel");
    const std::vector<std::string> seven{"1", "2", "3", "4", "5", "6", "7"};
    auto tr = clip_files_question(seven, false);
    EXPECT_EQ(tr, (FilesQuestion{"Dosya yapıştır",
                                 "Panoda kopyalanmış 7 dosya okunup eklensin mi?\n• 1\n• 2\n• 3\n• 4\n• 5\n… ve 2 dosya daha",
                                 "Ekle", "Vazgeç"}));
    EXPECT_NE(clip_files_question(seven, true).message.find("\n• 5\n… and 2 more"), std::string::npos);
    std::string wide;
    for (int i = 0; i < 81; ++i) wide += "ş";
    const std::string cut = wide.substr(0, 80 * 2);  // characters, not bytes
    EXPECT_TRUE(clip_files_question({wide}, true).message.ends_with("\n• " + cut));
}

// A pipe put in a copied file's place is not read: its open would wait for a writer.
TEST(ClipFiles, APipeIsNotRead) {
    velorn::test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    Result<std::vector<std::uint8_t>> read = fail("not run");
    EXPECT_TRUE(velorn::test::ends_without_a_writer(dir / "pipe", [&] { read = clip_read_file(dir / "pipe", 1 << 20); }));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "not a regular file");
}

}  // namespace content_rules_test
}  // namespace velorn::core::clipsync
