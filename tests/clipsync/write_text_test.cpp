// clip_write_text through the app harness on an in-memory clipboard: sensitive texts are held back from
// sync and wiped a minute later (on the test clock), and a failed write gives the hashes back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/clipsync/harness_secrets.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::clipsync {
namespace write_text_test {

using nlohmann::json;

class ClipWriteText : public ::testing::Test {
protected:
    ClipWriteText() {
        velorn::test::AppHarness::Options options;
        options.before_setup = [this](lib::App& app) {
            clip_test_secrets(app);
            app.states().manage(std::make_shared<ClipSyncFeature>(m_board, app.clock()));
            m_clip = app.states().get<ClipSyncFeature>();
        };
        m_harness = std::make_unique<velorn::test::AppHarness>(std::move(options));
    }

    velorn::test::CallAnswer write(const std::string& text, json sensitive) {
        json args{{"text", text}};
        args["sensitive"] = sensitive;
        return m_harness->call("clip_write_text", args.dump());
    }
    // Waits (bounded, 10 s unless told) until the clipboard holds `text`.
    bool board_becomes(const std::string& text, int steps = 2000) {
        for (int i = 0; i < steps; ++i) {
            if (m_board->text() == text) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    velorn::test::TempHome m_home;
    std::shared_ptr<platform::MemoryClipboard> m_board = std::make_shared<platform::MemoryClipboard>();
    std::shared_ptr<ClipSyncFeature> m_clip;
    std::unique_ptr<velorn::test::AppHarness> m_harness;
};

TEST_F(ClipWriteText, FailedSensitiveWriteGivesTheHashesBack) {
    m_clip->hashes.consider(core::clipsync::text_fingerprint("earlier"));
    const auto before = m_clip->hashes.snapshot();
    m_board->fail_with(Error{"unavailable", "clipboard: no display", {}, 0});
    const auto a = write("pässwörd", true);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.json, "\"unavailable: clipboard: no display\"");
    EXPECT_EQ(m_clip->hashes.snapshot(), before);
    // the user's own later copy of the same text is still sent
    EXPECT_TRUE(m_clip->hashes.consider(core::clipsync::text_fingerprint("pässwörd")));
}

TEST_F(ClipWriteText, SensitiveTextIsHeldBackAndWipedAfterAMinute) {
    const auto a = write("token-123", true);
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(m_board->text(), "token-123");
    // offered with the password manager's hint, which clipboard histories leave out
    EXPECT_EQ(m_board->targets()[std::string(platform::k_clipboard_secret_hint_target)], "secret");
    EXPECT_FALSE(m_clip->hashes.consider(core::clipsync::text_fingerprint("token-123")));
    m_harness->clock().advance(std::chrono::seconds(59));
    EXPECT_FALSE(board_becomes("", 100));  // not yet
    m_harness->clock().advance(std::chrono::seconds(1));
    EXPECT_TRUE(board_becomes(""));
}

TEST_F(ClipWriteText, OtherContentAndPlainTextsAreLeftAlone) {
    ASSERT_TRUE(write("secret", true).resolved);
    m_board->set_text("copied by the user");
    m_harness->clock().advance(std::chrono::seconds(61));
    ASSERT_TRUE(write("plain", json()).resolved);  // a later write is not wiped either
    const auto hashes = m_clip->hashes.snapshot();
    EXPECT_NE(hashes.last_remote_hash, core::clipsync::text_fingerprint("plain"));
    EXPECT_TRUE(board_becomes("plain"));
    EXPECT_EQ(m_board->targets().count(std::string(platform::k_clipboard_secret_hint_target)), 0u);
    m_harness->clock().advance(std::chrono::seconds(120));
    EXPECT_FALSE(board_becomes("", 100));
    ASSERT_TRUE(write("", nullptr).resolved);  // an empty text is written as it is
    EXPECT_EQ(m_board->text(), "");
    EXPECT_FALSE(write("x", "yes").resolved);
}

// Signing out wipes a sensitive text still on the clipboard at once, not a minute later; what the
// user copied since, and plain texts, stay.
TEST_F(ClipWriteText, SigningOutWipesASensitiveTextAtOnce) {
    struct Case {
        const char* name;
        bool sensitive;
        const char* copied_after;  // the user's own copy after the write, if any
        const char* left;          // the clipboard after the sign-out
    } const cases[] = {
        {"sensitive", true, nullptr, ""},
        {"plain", false, nullptr, "plain"},
        {"sensitive, copied over", true, "copied by the user", "copied by the user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_harness->call("auth_token_set", R"({"token":"token-of-the-user"})").json, "\"stored\"");
        ASSERT_TRUE(write(c.sensitive ? "token-123" : "plain", c.sensitive).resolved);
        if (c.copied_after) m_board->set_text(c.copied_after);
        ASSERT_TRUE(m_harness->call("auth_token_clear").resolved);
        if (*c.left == '\0') {
            EXPECT_TRUE(board_becomes(""));
        } else {
            EXPECT_FALSE(board_becomes("", 100));
            EXPECT_EQ(m_board->text(), c.left);
        }
    }
}

}  // namespace write_text_test
}  // namespace velorn::app::clipsync
