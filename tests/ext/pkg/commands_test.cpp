#include <gtest/gtest.h>

#include <filesystem>

#include "app/src/ext/mod/state.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test_ext_pkg {
namespace {

using test::AppHarness;

// The commands as the front end calls them, through the IPC guard and the dispatcher.
TEST(ExtCommands, AnswersAndRefusalsThroughTheDispatcher) {
    AppHarness h;
    auto state = h.app().states().get<app::ext::ExtState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::filesystem::is_directory(state->data_dir() / "pkg"));

    struct Case {
        std::string command;
        std::string body;
        bool resolved;
        std::string answer;  // the JSON answer, or a part of the rejection's text
    };
    const std::vector<Case> cases = {
        {"ext_list", "{}", true, "[]"},
        {"ext_copies", R"({"owner":"acme.notes-plus"})", true, "[]"},
        {"ext_copies", "{}", false, "owner"},
        {"ext_prepare", R"({"version":"1.0.0"})", false, "id"},
        {"ext_prepare", R"({"id":"acme.notes-plus","version":5})", false, "version"},
        {"ext_prepare", R"({"id":"acme","version":"1.0.0"})", false, "geçersiz kimlik/sürüm"},
        {"ext_prepare", R"({"id":"acme.notes-plus","version":"1.0"})", false, "geçersiz kimlik/sürüm"},
        {"ext_refresh", "{}", false, "oturum yok"},
        {"ext_absorb_export", R"({"extId":"Acme.notes"})", false,
         R"({"code":"bad_request","message":"geçersiz uzantı kimliği"})"},
        {"ext_sdk_download", R"({"dest":"/tmp/x.zip"})", false, "sunucu adresi yok"},
    };
    for (const auto& c : cases) {
        const auto a = h.call(c.command, c.body);
        EXPECT_EQ(a.resolved, c.resolved) << c.command << " " << c.body << ": " << a.json;
        if (c.resolved) {
            EXPECT_EQ(a.json, c.answer) << c.command;
        } else {
            EXPECT_NE(a.json.find(c.answer), std::string::npos) << c.command << " " << c.body << ": " << a.json;
        }
    }
    // Nothing was downloaded or unpacked for the refused calls.
    EXPECT_TRUE(std::filesystem::is_empty(state->data_dir() / "pkg"));
}

}  // namespace
}  // namespace velorn::test_ext_pkg
