#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/src/ext/bridge/atomic_file.hpp"
#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/bridge/methods_dialogs.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/ext_bridge/bridge_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test_ext_bridge {
namespace dialogs_test {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(BridgeTest, SaveOpenAndWriteThroughFileTokens) {
    test::TempDir tmp;
    const auto saved_path = tmp / "rapor.pdf";
    // Cancelled.
    auto a = ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "x"}, {"base64", "aGk="}});
    EXPECT_EQ(a.json, R"({"saved":false})");
    harness->shell().answer_dialogs_with(saved_path.string());
    a = ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "../ra:por?.pdf"}, {"base64", "aGk="}});
    ASSERT_TRUE(a.resolved) << a.json;
    auto saved = nlohmann::json::parse(a.json);
    EXPECT_EQ(saved["saved"], true);
    EXPECT_EQ(saved["name"], "rapor.pdf");
    EXPECT_EQ(file_text(saved_path), "hi");
    const std::string ref = saved["ref"];

    struct Case {
        std::string ext;
        OJson args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"acme.bridge", OJson{{"ref", ref}, {"base64", "eA=="}}, R"({"saved":true,"size":1})"},
        {"acme.plain", OJson{{"ref", ref}, {"base64", "eA=="}},
         R"j({"code":"bad_ref","message":"Dosya belirteci geçersiz ya da süresi doldu; dosyayı yeniden aç"})j"},
        {"acme.bridge", OJson{{"ref", "0123"}},
         R"j({"code":"bad_ref","message":"Dosya belirteci geçersiz ya da süresi doldu; dosyayı yeniden aç"})j"},
        {"acme.bridge", OJson{{"ref", ref}}, R"j({"code":"bad_request","message":"base64 gerekli"})j"},
        {"acme.bridge", OJson{{"ref", ref}, {"base64", "eA"}}, R"j({"code":"bad_request","message":"base64 geçersiz"})j"},
    };
    for (const auto& c : cases) EXPECT_EQ(ext_call(c.ext, "ui.writeFile", c.args).json, c.answer) << c.args.dump();
    EXPECT_EQ(file_text(saved_path), "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // no temporary left

    // Opening a file gives its content and a token of its own.
    std::ofstream(tmp / "not.txt") << "abc";
    harness->shell().answer_dialogs_with((tmp / "not.txt").string());
    a = ext_call("acme.bridge", "ui.openFile", OJson{{"accept", OJson::array({".txt"})}});
    ASSERT_TRUE(a.resolved) << a.json;
    auto opened = nlohmann::json::parse(a.json);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["name"], "not.txt");
    EXPECT_EQ(opened[0]["contentType"], "text/plain");
    EXPECT_EQ(opened[0]["size"], 3);
    EXPECT_EQ(opened[0]["base64"], "YWJj");
    EXPECT_EQ(ext_call("acme.bridge", "ui.writeFile", OJson{{"ref", opened[0]["ref"]}, {"base64", "eHl6"}}).json,
              R"({"saved":true,"size":3})");
    EXPECT_EQ(file_text(tmp / "not.txt"), "xyz");
    EXPECT_EQ(ext_call("acme.bridge", "ui.openFile", nullptr).json, "[]");

    // Not from a background script.
    auto bg = app::ext::ext_background_call(harness->app(), "acme.bridge", "ui.writeFile",
                                            OJson{{"ref", ref}, {"base64", "eA=="}})
                  .join();
    ASSERT_TRUE(bg);
    EXPECT_EQ(app::ext::bridge_envelope(*bg),
              R"j({"ok":false,"error":{"code":"ui_only","message":"writeFile yalnız arayüzden çağrılır"}})j");
}

TEST_F(BridgeTest, FileTokensPerExtensionAreBounded) {
    const std::string first = app::ext::ext_issue_file_token(*state, "acme.bridge", "/tmp/a");
    for (int i = 0; i < 499; ++i) app::ext::ext_issue_file_token(*state, "acme.bridge", "/tmp/b");
    const std::string other = app::ext::ext_issue_file_token(*state, "acme.plain", "/tmp/c");
    {
        std::lock_guard lock(state->mutex);
        EXPECT_TRUE(state->file_tokens.contains(first));
    }
    app::ext::ext_issue_file_token(*state, "acme.bridge", "/tmp/d");
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->file_tokens.contains(first));
    EXPECT_TRUE(state->file_tokens.contains(other));
}

TEST(ExtDialogs, SaveNamesAndAtomicReplacement) {
    using app::ext::ext_clean_save_name;
    EXPECT_EQ(ext_clean_save_name("  ..rapor.pdf.  "), "rapor.pdf.");
    EXPECT_EQ(ext_clean_save_name("a\x01/b\\c|d\"e*f:g<h>i?j"), "abcdefghij");
    EXPECT_EQ(ext_clean_save_name("..."), "dosya");
    EXPECT_EQ(ext_clean_save_name(std::string(300, 'a')).size(), 200u);

    EXPECT_EQ(app::ext::ext_write_file_atomic("x", "y").error().text(), "klasör yok");
    test::TempDir tmp;
    EXPECT_FALSE(app::ext::ext_write_file_atomic(tmp / "none" / "x", "y"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);
}

}  // namespace dialogs_test
}  // namespace velorn::test_ext_bridge
