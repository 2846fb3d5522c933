#include <gtest/gtest.h>

#include "tests/support/app_harness.hpp"

namespace velorn::test_ext_sync {
namespace commands_test {

using test::AppHarness;

// The commands as the front end calls them, through the IPC guard and the dispatcher.
TEST(ExtSyncCommands, AnswersAndRefusalsThroughTheDispatcher) {
    AppHarness h;
    const std::string ok_args =
        R"({"args":{"extId":"acme.notes","deviceId":7,"path":"a.txt","readOnly":false,"mode":"readwrite","contribution":"c"}})";
    const std::string piece_args = R"({"extId":"acme.vault","handle":"vls_00","read":1,"index":)";
    struct Case {
        std::string command, body, label;
        bool resolved;
        std::string answer;  // the JSON answer, or a part of the rejection's text
    };
    const Case cases[] = {
        {"ext_sync_close", R"({"handle":"vly_00"})", "main", true, "null"},
        {"ext_sync_close", "{}", "main", false, "handle"},
        {"ext_sync_open", "{}", "main", false, "args"},
        {"ext_sync_open", R"({"args":{"extId":"acme.notes","deviceId":1.5}})", "main", false, "deviceId"},
        {"ext_sync_open", ok_args, "main", false, R"({"code":"not_installed","message":"Uzantı kurulu değil"})"},
        {"ext_sync_open", ok_args, "pip-acme_other", false, R"({"code":"forbidden","message":"yalnız ana pencere"})"},
        {"ext_sync_close", R"({"handle":"vly_00"})", "pip-acme_notes", false, ""},
        // A secure read's pieces: the extension's error values, for the main window's shell page only.
        {"secure_session_read_piece", piece_args + "0}", "main", false,
         R"({"code":"secure_session","message":"Güvenli oturum kapalı"})"},
        {"secure_session_read_piece", piece_args + "-1}", "main", false, R"({"code":"bad_request","message":"parça yok"})"},
        {"secure_session_read_piece", R"({"extId":"acme.vault","handle":"vls_00","read":1})", "main", false, "index"},
        {"secure_session_read_piece", piece_args + "0}", "pip-acme_vault", false, ""},
    };
    for (const auto& c : cases) {
        const auto a = h.call(c.command, c.body, c.label);
        EXPECT_EQ(a.resolved, c.resolved) << c.command << " " << c.body << ": " << a.json;
        if (c.resolved)
            EXPECT_EQ(a.json, c.answer) << c.command;
        else
            EXPECT_NE(a.json.find(c.answer), std::string::npos) << c.command << " " << c.body << ": " << a.json;
    }
}

}  // namespace commands_test
}  // namespace velorn::test_ext_sync
