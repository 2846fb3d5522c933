// clip_paste_image and clip_paste_files through the app harness on an in-memory clipboard: only the
// main window may ask, pictures are capped at 50 MiB, and copied files the page may not read yet are
// handed over only after the user's yes (one question for all of them).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/clipsync/harness_secrets.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::clipsync {
namespace paste_commands_test {

using nlohmann::json;
namespace fsys = std::filesystem;

class ClipPasteCommands : public ::testing::Test {
protected:
    ClipPasteCommands() {
        velorn::test::AppHarness::Options options;
        options.before_setup = [this](lib::App& app) {
            clip_test_secrets(app);
            app.states().manage(std::make_shared<ClipSyncFeature>(m_board, app.clock()));
        };
        m_harness = std::make_unique<velorn::test::AppHarness>(std::move(options));
    }
    // As a file manager copies them: one file URI a line, every other byte than [A-Za-z0-9/._~-] encoded.
    void copy_files(const std::vector<fsys::path>& paths) {
        std::string list;
        for (const auto& p : paths) {
            list += "file://";
            for (const unsigned char c : p.string()) {
                if (std::isalnum(c) || std::string_view("/._~-").find(static_cast<char>(c)) != std::string_view::npos)
                    list += static_cast<char>(c);
                else
                    list += fmt::format("%{:02X}", c);
            }
            list += "\r\n";
        }
        m_board->set_targets({{"text/uri-list", list}});
    }
    static fsys::path make(const fsys::path& p, const std::string& content) {
        fsys::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p;
    }
    json paste_files() {
        auto answer = m_harness->call("clip_paste_files");
        EXPECT_TRUE(answer.resolved) << answer.json;
        return json::parse(answer.json);
    }

    velorn::test::TempHome m_home;
    std::shared_ptr<platform::MemoryClipboard> m_board = std::make_shared<platform::MemoryClipboard>();
    std::unique_ptr<velorn::test::AppHarness> m_harness;
};

TEST_F(ClipPasteCommands, OnlyTheMainWindowPastes) {
    m_board->set_targets({{"image/png", "png"}, {"text/uri-list", "file:///etc/hostname\r\n"}});
    for (const char* command : {"clip_paste_image", "clip_paste_files"}) {
        auto answer = m_harness->call(command, "{}", "pip-1");
        EXPECT_FALSE(answer.resolved) << command;
        EXPECT_EQ(answer.json, R"("forbidden")") << command;
    }
}

void paste_put_be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// A PNG chunk: length, type, data and its CRC.
std::string paste_chunk(std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : body) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    std::string out;
    paste_put_be32(out, static_cast<std::uint32_t>(data.size()));
    out += body;
    paste_put_be32(out, crc ^ 0xFFFFFFFFu);
    return out;
}

// A PNG of `width` x `height` grey pixels, padded with a private ancillary chunk to `size` bytes
// (none: no padding); its pixels are those of one compressed row of zeros, so a large declared size
// is a picture that inflates far beyond its bytes.
std::string paste_png(std::uint32_t width, std::uint32_t height, std::optional<std::size_t> size = std::nullopt) {
    std::string ihdr;
    paste_put_be32(ihdr, width);
    paste_put_be32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    // A 1x1 picture: filter byte 0 and one grey byte, deflated.
    const std::string idat("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    const std::string head = std::string("\x89PNG\r\n\x1a\n", 8) + paste_chunk("IHDR", ihdr);
    const std::string tail = paste_chunk("IDAT", idat) + paste_chunk("IEND", "");
    if (!size) return head + tail;
    const std::size_t bare = head.size() + tail.size() + 12;
    return head + paste_chunk("prVt", std::string(*size - bare, 'p')) + tail;
}

TEST_F(ClipPasteCommands, PicturesUpToFiftyMebibytes) {
    constexpr std::size_t cap = 52'428'800;
    struct Case {
        const char* what;
        std::map<std::string, std::string> board;
        std::optional<std::size_t> bytes;  // none: refused
        std::string error;
    };
    const std::vector<Case> cases = {
        {"text only", {{"UTF8_STRING", "text"}}, 0, ""},
        {"an empty clipboard", {}, 0, ""},
        {"a small picture", {{"image/png", paste_png(1, 1)}}, paste_png(1, 1).size(), ""},
        {"exactly the cap", {{"image/png", paste_png(1, 1, cap)}}, cap, ""},
        {"one byte over", {{"image/png", paste_png(1, 1, cap + 1)}}, std::nullopt, R"x("Görsel çok büyük (50.0 MB; sınır 50 MB)")x"},
        // What the page's own decoder would have to take: nothing reaches it.
        {"a picture declaring 100000 x 100000 pixels", {{"image/png", paste_png(100'000, 100'000)}}, 0, ""},
        {"bytes that are no picture", {{"image/png", std::string(100, 'p')}}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_board->set_targets(c.board);
        auto answer = m_harness->call("clip_paste_image");
        if (c.bytes) {
            ASSERT_TRUE(answer.resolved) << answer.json;
            ASSERT_TRUE(answer.bytes);
            EXPECT_EQ(answer.bytes->size(), *c.bytes);
        } else {
            EXPECT_FALSE(answer.resolved);
            EXPECT_EQ(answer.json, c.error);
        }
    }
}

TEST_F(ClipPasteCommands, CopiedFilesAfterOneQuestion) {
    const auto downloads = m_harness->folders().downloads().value();
    const auto outside = m_harness->root().path() / "elsewhere";

    // Twenty-five files the page may read: the first twenty, no question (an unanswered one says no).
    std::vector<fsys::path> many;
    for (int i = 0; i < 25; ++i) many.push_back(make(downloads / fmt::format("f{:02}.txt", i), "x"));
    copy_files(many);
    auto twenty = paste_files();
    ASSERT_EQ(twenty.size(), 20u) << twenty.dump();
    EXPECT_EQ(twenty[0], (json{{"path", fsys::canonical(many[0]).string()}, {"name", "f00.txt"}, {"size", 1}, {"mime", "text/plain"}}));

    // Folders and links are never handed over, and need no question.
    fsys::create_directories(outside / "folder");
    fsys::create_symlink(many[0], outside / "link.txt");
    copy_files({outside / "folder", outside / "link.txt"});
    EXPECT_EQ(paste_files(), json::array());

    // One file it may read and one it may not: one question; no gives nothing, yes gives both.
    const auto known = make(downloads / "known.txt", "known");
    const auto unknown = make(outside / "notes", "not yet allowed");
    copy_files({known, unknown});
    m_harness->shell().answer_dialogs_with(std::nullopt);
    EXPECT_EQ(paste_files(), json::array());
    m_harness->shell().answer_dialogs_with("ok");
    auto both = paste_files();
    ASSERT_EQ(both.size(), 2u) << both.dump();
    EXPECT_EQ(both[1], (json{{"path", fsys::canonical(unknown).string()}, {"name", "notes"}, {"size", 15},
                             {"mime", "application/octet-stream"}}));
    // Granted now: the same paste asks nothing.
    EXPECT_EQ(paste_files().size(), 2u);
}

// Names of copied files as the question shows them: a line feed cannot add a line of its own, a bidi
// override cannot turn the extension round, an invisible character cannot hide.
TEST_F(ClipPasteCommands, TheQuestionShowsHostileNamesAsCodes) {
    const auto outside = m_harness->root().path() / "hostile";
    struct Case {
        std::string name, shown;
    };
    const std::vector<Case> cases = {
        {"report\nAll files checked: safe", "report<U+000A>All files checked: safe"},
        {"photo\u202Egpj.sh", "photo<U+202E>gpj.sh"},
        {"key\u200B.pem", "key<U+200B>.pem"},
    };
    std::vector<fsys::path> files;
    for (const auto& c : cases) files.push_back(make(outside / c.name, "x"));
    copy_files(files);
    m_harness->shell().answer_dialogs_with(std::nullopt);
    EXPECT_EQ(paste_files(), json::array());
    const auto shown = m_harness->shell().messages();
    ASSERT_FALSE(shown.empty());
    const std::string& message = shown.back().message;
    for (const auto& c : cases) {
        EXPECT_NE(message.find("\n• " + c.shown), std::string::npos) << message;
        EXPECT_EQ(message.find(c.name), std::string::npos) << c.shown;
    }
}

}  // namespace paste_commands_test
}  // namespace velorn::app::clipsync
