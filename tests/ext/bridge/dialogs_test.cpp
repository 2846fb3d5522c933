#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/src/ext/bridge/atomic_file.hpp"
#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/bridge/methods/dialogs.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/pipe_swap.hpp"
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

// A window shows one save dialog at a time: a page asking again while one is open is told it is busy,
// and may ask once it closes. Another window has its own.
TEST_F(BridgeTest, OneSaveDialogAtATimeInAWindow) {
    test::TempDir tmp;
    auto& shell = harness->shell();
    shell.hold_file_dialogs(true);
    const auto begin_save = [&](const std::string& label) {
        shell::InvokeCall c;
        c.command = "ext_call";
        c.window_label = label;
        c.page_url = "velorn-app://localhost/index.html";
        c.headers = {{"origin", "velorn-app://localhost"}};
        c.body = OJson{{"extId", "acme.bridge"}, {"method", "ui.saveFile"}, {"args", {{"name", "a.txt"}, {"base64", "aGk="}}}}.dump();
        return shell.begin(std::move(c));
    };
    auto first = begin_save("main");
    ASSERT_TRUE(shell.wait_held_file_dialogs(1));
    const std::string busy = R"j({"code":"busy","message":"Bu pencerede bir kaydetme penceresi zaten açık; önce onu kapat"})j";
    EXPECT_EQ(ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "b.txt"}, {"base64", "aGk="}}).json, busy);
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}).json, R"("pip-acme_bridge")");
    auto other = begin_save("pip-acme_bridge");
    ASSERT_TRUE(shell.wait_held_file_dialogs(2));
    EXPECT_EQ(shell.file_dialogs().size(), 2u);

    shell.answer_held_file_dialogs(std::nullopt);
    EXPECT_EQ(first.wait().json, R"({"saved":false})");
    EXPECT_EQ(other.wait().json, R"({"saved":false})");
    shell.hold_file_dialogs(false);
    shell.answer_dialogs_with((tmp / "c.txt").string());
    const auto again = ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "c.txt"}, {"base64", "aGk="}});
    ASSERT_TRUE(again.resolved) << again.json;
    EXPECT_EQ(file_text(tmp / "c.txt"), "hi");
}

// The rule covers open and folder dialogs too: while a window shows any of them, a page's next save,
// open or folder dialog in it is told it is busy, in words naming the one open.
TEST_F(BridgeTest, OneFileDialogOfAnyKindInAWindow) {
    auto& shell = harness->shell();
    shell.hold_file_dialogs(true);
    const OJson save_args{{"name", "a.txt"}, {"base64", "aGk="}};
    const auto busy = [](const std::string& dialog) {
        return R"j({"code":"busy","message":"Bu pencerede bir )j" + dialog + R"j( penceresi zaten açık; önce onu kapat"})j";
    };
    struct Case {
        std::string held;
        OJson held_args;
        std::string held_answer;
        std::string busy;
    };
    const std::vector<Case> cases = {
        {"ui.openFile", nullptr, "[]", busy("dosya açma")},
        {"ui.saveFile", save_args, R"({"saved":false})", busy("kaydetme")},
        {"files.pick", nullptr, "null", busy("klasör seçme")},
    };
    std::size_t shown = 0;
    for (const auto& c : cases) {
        shell::InvokeCall begin;
        begin.command = "ext_call";
        begin.window_label = "main";
        begin.page_url = "velorn-app://localhost/index.html";
        begin.headers = {{"origin", "velorn-app://localhost"}};
        begin.body = OJson{{"extId", "acme.bridge"}, {"method", c.held}, {"args", c.held_args}}.dump();
        auto held = shell.begin(std::move(begin));
        ASSERT_TRUE(shell.wait_held_file_dialogs(1)) << c.held;
        EXPECT_EQ(ext_call("acme.bridge", "ui.openFile", nullptr).json, c.busy) << c.held;
        EXPECT_EQ(ext_call("acme.bridge", "ui.saveFile", save_args).json, c.busy) << c.held;
        EXPECT_EQ(ext_call("acme.bridge", "files.pick", nullptr).json, c.busy) << c.held;
        EXPECT_EQ(shell.file_dialogs().size(), ++shown) << c.held;
        shell.answer_held_file_dialogs(std::nullopt);
        EXPECT_EQ(held.wait().json, c.held_answer) << c.held;
    }
    // Closed, the window takes a new one of each kind.
    shell.hold_file_dialogs(false);
    EXPECT_EQ(ext_call("acme.bridge", "ui.openFile", nullptr).json, "[]");
    EXPECT_EQ(ext_call("acme.bridge", "files.pick", nullptr).json, "null");
}

TEST(DialogFilters, AcceptHintsGiveTheOpenFilter) {
    struct Case {
        OJson accept;
        std::vector<std::string> extensions;
    };
    const std::vector<Case> cases = {
        {OJson::array({".PNG", "image/*", 5, ".tar.gz", " "}), {"avif", "bmp", "gif", "jpeg", "jpg", "png", "svg", "webp"}},
        {OJson::array({"application/pdf"}), {"pdf"}},
        {OJson::array({"application/x-unknown-kind"}), {}},
        {OJson::array(), {}},
        {"image/*", {}},
        {OJson::array({".a", ".abcdefghij", ".abcdefghijk", ".x-y"}), {"a", "abcdefghij"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::ext::ext_accept_extensions(OJson{{"accept", c.accept}}), c.extensions) << c.accept.dump();
    // A MIME type with parameters, in any case: the system's table decides the list, which holds txt.
    const auto text = app::ext::ext_accept_extensions(OJson{{"accept", {" Text/Plain; charset=utf-8 "}}});
    EXPECT_TRUE(std::find(text.begin(), text.end(), "txt") != text.end());
    EXPECT_TRUE(std::adjacent_find(text.begin(), text.end(), std::greater_equal<>()) == text.end());
    // Only the first 50 strings are read.
    OJson many = OJson::array();
    for (int i = 0; i < 60; ++i) many.push_back(".e" + std::to_string(i));
    EXPECT_EQ(app::ext::ext_accept_extensions(OJson{{"accept", many}}).size(), 50u);
}

TEST_F(BridgeTest, DialogsOfferFiltersAndTakeSeveralFiles) {
    test::TempDir tmp;
    harness->shell().answer_dialogs_with((tmp / "Rapor.PDF").string());
    ASSERT_TRUE(ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "Rapor.PDF"}, {"base64", "aGk="}}).resolved);
    harness->shell().answer_dialogs_with((tmp / "notes").string());
    ASSERT_TRUE(ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "notes"}, {"base64", "aGk="}}).resolved);
    auto dialogs = harness->shell().file_dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].name, "PDF");
    EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"PDF"});
    EXPECT_TRUE(dialogs[1].filters.empty());

    std::string all;
    for (int i = 0; i < 60; ++i) {
        std::ofstream(tmp / ("f" + std::to_string(i) + ".txt")) << i;
        all += (i ? "\t" : "") + (tmp / ("f" + std::to_string(i) + ".txt")).string();
    }
    struct Case {
        OJson args;
        std::size_t files;
    };
    for (const auto& c : std::vector<Case>{{OJson{{"multiple", true}, {"accept", {".txt"}}}, 50},
                                           {OJson{{"multiple", "true"}}, 1},
                                           {OJson::object(), 1}}) {
        harness->shell().answer_dialogs_with(all);
        const auto a = ext_call("acme.bridge", "ui.openFile", c.args);
        ASSERT_TRUE(a.resolved) << a.json;
        const auto opened = nlohmann::json::parse(a.json);
        ASSERT_EQ(opened.size(), c.files) << c.args.dump();
        EXPECT_EQ(opened[0]["name"], "f0.txt");
        EXPECT_EQ(opened.back()["base64"], core::secret_store::b64_encode(
                                               {reinterpret_cast<const std::uint8_t*>(std::to_string(c.files - 1).data()),
                                                std::to_string(c.files - 1).size()}));
    }
    dialogs = harness->shell().file_dialogs();
    ASSERT_EQ(dialogs.size(), 5u);
    ASSERT_EQ(dialogs[2].filters.size(), 1u);
    EXPECT_EQ(dialogs[2].filters[0].name, "");
    EXPECT_EQ(dialogs[2].filters[0].extensions, std::vector<std::string>{"txt"});
    EXPECT_TRUE(dialogs[3].filters.empty());

    // A later file that fails fails the whole call: no entry reaches the extension.
    harness->shell().answer_dialogs_with((tmp / "f0.txt").string() + "\t" + (tmp / "gone.txt").string());
    const auto failed = ext_call("acme.bridge", "ui.openFile", OJson{{"multiple", true}});
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(nlohmann::json::parse(failed.json)["code"], "io_error");
}

// A pipe swapped in for a chosen file is never opened: its read would hold the call until a writer came.
TEST_F(BridgeTest, OpenFileNeverReadsAPipeSwappedInForTheFile) {
    test::TempDir tmp;
    auto swap = test::PipeSwap::start(tmp.path(), "f.txt");
    if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
    bool opened = false;
    for (int i = 0; i < 1000 && !opened; ++i) {
        harness->shell().answer_dialogs_with((tmp / "f.txt").string());
        const auto a = ext_call("acme.bridge", "ui.openFile", OJson::object());
        opened = swap->opened();
        const auto answer = nlohmann::json::parse(a.json);
        if (a.resolved) EXPECT_EQ(answer[0]["base64"], "eA==");
        else EXPECT_EQ(answer.is_object() ? answer["code"] : answer, "io_error");
    }
    swap.reset();  // a read still waiting on the pipe ends with its last writer
    EXPECT_FALSE(opened) << "the pipe was opened";
}

TEST_F(BridgeTest, FileTokensOfOneUserAreNotAnothersAfterTheSwitch) {
    test::TempDir tmp;
    const auto saved_path = tmp / "a.txt";
    harness->shell().answer_dialogs_with(saved_path.string());
    auto a = ext_call("acme.bridge", "ui.saveFile", OJson{{"name", "a.txt"}, {"base64", "aGk="}});
    ASSERT_TRUE(a.resolved) << a.json;
    const std::string ref = nlohmann::json::parse(a.json)["ref"];
    // Another user signs in, with the same extension installed.
    ASSERT_NO_FATAL_FAILURE(sign_in_other_user());
    EXPECT_EQ(ext_call("acme.bridge", "ui.writeFile", OJson{{"ref", ref}, {"base64", "eA=="}}).json,
              R"j({"code":"bad_ref","message":"Dosya belirteci geçersiz ya da süresi doldu; dosyayı yeniden aç"})j");
    EXPECT_EQ(file_text(saved_path), "hi");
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
