// The road of a command call through the IPC guard and the dispatcher, as the front end sees it.

#include <gtest/gtest.h>

#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace {

struct Case {
    std::string command;
    std::string body;
    bool resolved;
    std::string answer;  // JSON text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " " << c.body; }

class DispatcherTest : public ::testing::TestWithParam<Case> {};

TEST_P(DispatcherTest, AnswersTheCall) {
    AppHarness h;
    const Case& c = GetParam();
    const CallAnswer a = h.call(c.command, c.body);
    EXPECT_EQ(a.resolved, c.resolved) << a.json;
    EXPECT_EQ(a.json, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentErrors, DispatcherTest,
    ::testing::Values(
        Case{"dbg_log", "{}", false,
             R"("invalid args `msg` for command `dbg_log`: command dbg_log missing required key msg")"},
        Case{
            "dbg_log", R"({"msg":5})", false,
            R"("invalid args `msg` for command `dbg_log`: invalid type: found the integer 5, expected a string")"},
        Case{"dbg_log", R"({"msg":null})", false,
             R"("invalid args `msg` for command `dbg_log`: invalid type: found null, expected a string")"},
        Case{
            "android_clip_legacy", R"({"on":"yes"})", false,
            R"("invalid args `on` for command `android_clip_legacy`: invalid type: found the string \"yes\", expected a boolean")"},
        Case{
            "android_clip_legacy", "{}", false,
            R"("invalid args `on` for command `android_clip_legacy`: command android_clip_legacy missing required key on")"},
        Case{
            "fs_grant_download_dir", "{}", false,
            R"("invalid args `path` for command `fs_grant_download_dir`: command fs_grant_download_dir missing required key path")"},
        Case{
            "fs_release_grants", R"({"paths":[1]})", false,
            R"("invalid args `paths` for command `fs_release_grants`: invalid type: found the integer 1, expected a string")"},
        Case{
            "dbg_log", "[1]", false,
            R"("invalid args `msg` for command `dbg_log`: invalid type: found an array, expected the arguments as an object")"},
        Case{"dbg_log", R"({"msg":"a","msg":"b"})", false,
             R"("invalid args `msg` for command `dbg_log`: duplicate_key: msg")"}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

INSTANTIATE_TEST_SUITE_P(
    Answers, DispatcherTest,
    ::testing::Values(
        // Optional arguments may be left out or null; extra members change nothing.
        Case{"fs_release_grants", "{}", true, "null"},
        Case{"fs_release_grants", R"({"paths":null})", true, "null"},
        Case{"app_set_ui_lang", R"({"lang":"tr","extra":[1,2]})", true, "null"},
        Case{"android_clip_legacy", R"({"on":true})", true, "null"},
        Case{"android_manufacturer", "{}", true, R"("")"}, Case{"android_storage_granted", "", true, "true"},
        // Names match whole and exactly.
        Case{"App_show", "{}", false, R"("Command App_show not found")"},
        Case{"app_show ", "{}", false, R"("Command app_show  not found")"},
        Case{"app_sho", "{}", false, R"("Command app_sho not found")"},
        Case{"ext_host_revoked", R"({"extId":"a","host":"b"})", false,
             R"("Command ext_host_revoked not found")"},
        Case{"a_name_of_twenty_six_bytes", "{}", false, R"("Command a_name_of_twenty_six_bytes not found")"},
        Case{"app", "{}", false, R"("Command app not found")"}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST(Dispatcher, BytesBodyCannotFillANamedArgument) {
    AppHarness h;
    shell::InvokeCall c;
    c.command = "dbg_log";
    c.window_label = "main";
    c.page_url = "velorn-app://localhost/index.html";
    c.headers = {{"origin", "velorn-app://localhost"}};
    c.body = "\x01\x02";
    c.raw = true;
    const CallAnswer a = h.shell().send(std::move(c));
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.json,
              R"("invalid args `msg` for command `dbg_log`: command dbg_log expected a value for key msg )"
              R"(but the IPC call used a bytes payload")");
}

TEST(Dispatcher, ArgumentsNestedPastTheLimitAreRefusedAndTheProcessGoesOn) {
    AppHarness h;
    // A page's body of a few hundred kilobytes whose value, once copied, would overflow the stack.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const std::pair<std::string, std::string> calls[] = {
        {"crash_write", R"({"report":)" + deep + "}"},
        {"dbg_log", R"({"msg":"x","extra":)" + deep + "}"},
        {"kvm_layout_set", R"({"version":1,"layout":{"devices":)" + deep + "}}"},
    };
    for (const auto& [command, body] : calls) {
        const CallAnswer a = h.call(command, body);
        EXPECT_FALSE(a.resolved) << command;
        EXPECT_NE(a.json.find("nesting deeper than 512"), std::string::npos)
            << command << ": " << a.json.substr(0, 200);
    }
    EXPECT_TRUE(h.call("fs_release_grants", "{}").resolved);
}

TEST(Dispatcher, SynchronousCommandAnswersBeforeTheDispatcherReturns) {
    AppHarness h;
    std::optional<std::string> seen;
    struct Now final : shell::Resolver {
        std::optional<std::string>* out;
        void resolve(std::string json) override { *out = std::move(json); }
        void resolve_secret(std::string json) override { *out = std::move(json); }
        void resolve_bytes(std::string bytes) override { *out = std::move(bytes); }
        void reject(std::string json) override { *out = std::move(json); }
    };
    auto r = std::make_shared<Now>();
    r->out = &seen;
    shell::InvokeCall c;
    c.command = "app_platform";
    c.window_label = "main";
    c.page_url = "velorn-app://localhost/index.html";
    c.resolver = r;
    ASSERT_TRUE(h.application().commands().find("app_platform"));
    app::lib::Dispatcher d(h.app(), h.application().commands());
    EXPECT_TRUE(d.invoke_dispatch(std::move(c)));
    EXPECT_EQ(seen, std::optional<std::string>(R"("linux-x86_64")"));
}

}  // namespace
}  // namespace velorn::test
