// Program sign-in through the stand-in: silent approval, consent in the front end or a native dialog,
// folders, a call superseded by a newer one, and the requests the endpoint refuses.

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "app/src/ext/mod/state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/programs/login/login_flow.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace login_test {

using nlohmann::json;
using app::programs::login::LoginOutcome;
namespace pl = app::programs::login;

constexpr const char* k_token = "token-of-user-41";
constexpr const char* k_program = "acme.notes";
constexpr const char* k_label = "prog-acme:notes";

class ProgramLogin : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", 41}});
        control("POST", "/__test/programs",
                json{{"store", {{k_program, {{"body", {{"login", {{"clientId", "cl-notes"}}}, {"item", {{"name", "Notes"}}}}}}}}}});
    }
    void TearDown() override {
        m_harness.reset();
        ServiceTest::TearDown();
    }
    void start(bool main_window = true) {
        AppHarness::Options options;
        options.open_main = main_window;
        options.before_setup = [this](app::lib::App& app) {
            auto ext = std::make_shared<app::ext::ExtState>(app.dirs().data / "ext");
            ext->token.assign(k_token);
            ext->api_base = service().base_url() + "/";
            app.states().manage(ext);
            const auto programs = app.dirs().data / "programs";
            std::filesystem::create_directories(programs);
            json rec = {{"id", k_program}, {"version", "1"}, {"platform", "linux-appimage"}, {"installedAt", 1}};
            std::ofstream(programs / "installed.json") << json({{"programs", {{k_program, rec}}}}).dump();
        };
        m_harness = std::make_unique<AppHarness>(std::move(options));
    }
    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply && reply->status == 200) << path;
        return reply ? json::parse(reply->body, nullptr, false) : json();
    }
    void seed(const std::string& code, json extra = json::object()) {
        json rec = {{"userCode", code},
                    {"kind", "device"},
                    {"client", {{"clientId", "cl-notes"}}},
                    {"scopes", json::array({{{"id", "openid"}, {"tr", "Kimlik"}, {"en", "Identity"}},
                                            {{"id", "profile"}, {"en", "Profile"}},
                                            {{"id", "storage.folder"}, {"en", "A folder"}}})},
                    {"folders", {7}}};
        rec.update(extra);
        control("POST", "/__test/oauth/requests", json::array({rec}));
    }
    std::string state_of(const std::string& code) { return control("GET", "/__test/oauth/requests/" + code)["state"]; }

    // One request of the program's view, on a thread of its own as the scheme runs them; the test's
    // thread plays the shell's meanwhile.
    std::future<json> ask(const std::string& method, const std::string& uri, std::string body = {},
                          std::string label = k_label) {
        return std::async(std::launch::async, [=, this] {
            const auto r = pl::login_status_reply(pl::program_login_api(m_harness->app(), label, method, uri, body));
            json j = json::parse(r.body);
            j["_status"] = r.status;
            return j;
        });
    }
    json wait(std::future<json>& f) {
        while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) m_harness->shell().drain();
        return f.get();
    }
    json now(const std::string& method, const std::string& uri, std::string body = {}, std::string label = k_label) {
        auto f = ask(method, uri, std::move(body), std::move(label));
        return wait(f);
    }
    // The payload of the n-th "program-login:request".
    json request_event(std::size_t n = 1) {
        json found;
        core_task::eventually([&] {
            m_harness->shell().drain();
            const auto e = m_harness->shell().emitted_named("program-login:request");
            if (e.size() >= n) found = json::parse(e[n - 1].payload);
            return !found.is_null();
        });
        return found;
    }
    json answer(const std::string& id, const json& a, bool* ok = nullptr) {
        const auto r = m_harness->call("program_login_answer", json{{"id", id}, {"answer", a}}.dump());
        if (ok) *ok = r.resolved;
        return json::parse(r.json, nullptr, false);
    }

    TempHome m_home;
    std::unique_ptr<AppHarness> m_harness;
};

TEST_F(ProgramLogin, SilentWhenTheGrantCoversTheScopes) {
    start();
    seed("BCDF-2345", {{"grant", {{"coversScopes", true}}}});
    const auto r = now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=bcdf2345");
    EXPECT_EQ(r, json({{"status", "approved"}, {"scopes", {"openid", "profile", "storage.folder"}}, {"_status", 200}}));
    EXPECT_EQ(m_harness->shell().emitted_named("program-login:auto").size(), 1u);
    EXPECT_TRUE(m_harness->shell().emitted_named("program-login:request").empty());
    EXPECT_EQ(control("GET", "/__test/oauth/requests/BCDF-2345")["approval"]["silent"], true);
}

TEST_F(ProgramLogin, ConsentInTheFrontEnd) {
    start();
    seed("BCDF-2346");
    auto call = ask("POST", "vlprog://localhost/.well-known/velorn-login", R"({"user_code":"bcdf-2346"})");
    const auto ev = request_event();
    ASSERT_TRUE(ev.is_object());
    EXPECT_EQ(ev["programName"], "Notes");
    EXPECT_EQ(m_harness->call("program_login_pending", "{}").json.find(ev["id"].get<std::string>()) != std::string::npos, true);
    // A folder the service refuses keeps the request open; the next answer goes through.
    EXPECT_EQ(answer(ev["id"], {{"approve", true}, {"scopes", {"storage.folder"}}, {"folderId", 9}}), "bad_folder");
    EXPECT_EQ(answer(ev["id"], {{"approve", true}, {"scopes", {"storage.folder"}}, {"folderId", 7}}), nullptr);
    EXPECT_EQ(wait(call), json({{"status", "approved"}, {"scopes", {"openid", "storage.folder"}}, {"_status", 200}}));
    EXPECT_TRUE(m_harness->shell().messages().empty());  // acknowledged: no native dialog
    EXPECT_EQ(m_harness->shell().emitted_named("program-login:done").size(), 1u);
    EXPECT_EQ(answer(ev["id"], {{"approve", true}}), "not_found");
}

TEST_F(ProgramLogin, NativeDialogWithoutAMainWindow) {
    start(false);
    seed("BCDF-2347");
    m_harness->shell().answer_dialogs_with("ok");
    const auto r = now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2347");
    EXPECT_EQ(r["scopes"], json({"openid", "profile"}));
    ASSERT_EQ(m_harness->shell().messages().size(), 1u);
    EXPECT_EQ(m_harness->shell().messages()[0].message.find("A folder"), std::string::npos);
    EXPECT_NE(m_harness->shell().messages()[0].message.find("BCDF-2347"), std::string::npos);
}

// The program's name and the scopes' labels come from elsewhere: a line feed or bidi control in them
// cannot add a line of the dialog's own (a code, a harmless scope) or reorder it.
TEST_F(ProgramLogin, NativeDialogShowsForeignTextsOnTheirOwnLines) {
    const std::string forged = "Code: ZZZZ-ZZZZ";
    control("POST", "/__test/programs",
            json{{"store", {{k_program, {{"body", {{"login", {{"clientId", "cl-notes"}}},
                                                   {"item", {{"name", "Notes\n\n" + forged + "\u202e"}}}}}}}}}});
    start(false);
    seed("BCDF-2357", {{"scopes", json::array({{{"id", "profile"}, {"tr", "Profil\n• " + forged}, {"en", "Profile\n• " + forged}}})}});
    m_harness->shell().answer_dialogs_with("cancel");
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2357")["status"], "denied");
    ASSERT_EQ(m_harness->shell().messages().size(), 1u);
    const std::string message = m_harness->shell().messages()[0].message;
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with(forged)) << message;
        EXPECT_FALSE(line.starts_with("• " + forged)) << message;
    }
    EXPECT_EQ(message.find("\u202e"), std::string::npos) << message;
    EXPECT_NE(message.find("BCDF-2357"), std::string::npos);
}

// The service says what a request asks for: a label of any length and any number of scopes leave the
// dialog its code, its closing lines and its buttons in view; the scopes past those shown are counted.
TEST_F(ProgramLogin, NativeDialogStaysBoundedForAnyRequest) {
    // (The answer is read up to 1 MiB: a label of 200,000 characters in both languages fits.)
    json scopes = json::array({{{"id", "openid"}, {"tr", "\u202E" + std::string(200'000, 'k')}, {"en", "\u202E" + std::string(200'000, 'k')}}});
    for (int i = 0; i < 500; ++i) {
        const std::string id = "scope." + std::to_string(i);
        scopes.push_back({{"id", id}, {"tr", id}, {"en", id}});
    }
    start(false);
    seed("BCDF-2358", {{"scopes", scopes}});
    m_harness->shell().answer_dialogs_with("cancel");
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2358")["status"], "denied");
    ASSERT_EQ(m_harness->shell().messages().size(), 1u);
    const std::string message = m_harness->shell().messages()[0].message;
    EXPECT_LT(message.size(), 4096u) << message.substr(0, 4096);
    std::vector<std::string> bullets;
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("\u2022 ")) bullets.push_back(line);
    ASSERT_EQ(bullets.size(), 21u) << message;
    EXPECT_EQ(bullets[0], "\u2022 <U+202E>" + std::string(112, 'k') + "\u2026");
    for (int i = 1; i < 20; ++i) EXPECT_EQ(bullets[i], "\u2022 scope." + std::to_string(i - 1));
    EXPECT_TRUE(bullets[20].starts_with("\u2022 \u2026 ")) << bullets[20];
    EXPECT_NE(bullets[20].find(" 481 "), std::string::npos) << bullets[20];
    EXPECT_NE(message.find("BCDF-2358"), std::string::npos) << message;
    EXPECT_NE(message.find("120"), std::string::npos) << message;  // the closing line on the deadline
}

TEST_F(ProgramLogin, UnacknowledgedRequestsGoToTheNativeDialog) {
    start();
    seed("BCDF-2353");
    auto call = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2353");
    ASSERT_TRUE(request_event().is_object());
    EXPECT_TRUE(m_harness->shell().messages().empty());
    m_harness->shell().answer_dialogs_with("ok");
    // Nobody takes the request over within 4 s: the user is asked natively.
    EXPECT_EQ(wait(call)["status"], "approved");
    EXPECT_EQ(m_harness->shell().messages().size(), 1u);
}

// Signing out ends the consent that waits: the request is denied at the service as the user who was
// asked, and an approval given after the sign-out is not used.
TEST_F(ProgramLogin, SigningOutDeniesTheRequestThatWaits) {
    start();
    const std::string api = service().base_url();
    ASSERT_TRUE(m_harness->call("ext_session", json{{"token", k_token}, {"api", api}, {"userId", 41}}.dump()).resolved);
    seed("BCDF-2358");
    auto call = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2358");
    const auto ev = request_event();
    ASSERT_TRUE(ev.is_object());
    ASSERT_TRUE(m_harness->call("ext_session", json{{"token", ""}, {"api", api}, {"userId", nullptr}}.dump()).resolved);
    EXPECT_EQ(answer(ev["id"], {{"approve", true}, {"scopes", {"profile"}}}), "not_found");
    EXPECT_EQ(wait(call), json({{"status", "denied"}, {"_status", 200}}));
    EXPECT_EQ(state_of("BCDF-2358"), "denied");
}

// A call that read the user's token just before a sign-out, and registers only after the sign-out
// ended the calls that waited, does not go on with the signed-out user's token.
TEST_F(ProgramLogin, ACallThatReadTheTokenBeforeASignOutEnds) {
    start();
    const std::string api = service().base_url();
    ASSERT_TRUE(m_harness->call("ext_session", json{{"token", k_token}, {"api", api}, {"userId", 41}}.dump()).resolved);
    seed("BCDF-2359", {{"grant", {{"coversScopes", true}}}});
    std::promise<void> read;
    std::promise<void> go;
    auto resume = go.get_future().share();
    pl::login_state(m_harness->app()).after_token_read = [&read, resume, once = std::make_shared<bool>(false)] {
        if (std::exchange(*once, true)) return;
        read.set_value();
        resume.wait();
    };
    auto call = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2359");
    read.get_future().wait();
    ASSERT_TRUE(m_harness->call("ext_session", json{{"token", ""}, {"api", api}, {"userId", nullptr}}.dump()).resolved);
    go.set_value();
    EXPECT_EQ(wait(call), json({{"status", "error"}, {"error", "unauthenticated"}, {"_status", 401}}));
    EXPECT_EQ(state_of("BCDF-2359"), "pending");
    EXPECT_TRUE(m_harness->shell().emitted_named("program-login:auto").empty());
}

TEST_F(ProgramLogin, ANewerCallDeniesTheOlder) {
    start();
    seed("BCDF-2348");
    seed("BCDF-2349");
    auto first = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2348");
    request_event(1);
    auto second = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2349");
    EXPECT_EQ(wait(first), json({{"status", "denied"}, {"_status", 200}}));
    EXPECT_EQ(state_of("BCDF-2348"), "denied");
    const auto ev = request_event(2);
    EXPECT_EQ(answer(ev["id"], {{"approve", false}}), nullptr);
    EXPECT_EQ(wait(second)["status"], "denied");
}

// Without a main window each call asks in a native dialog. A call that ended (here superseded by a
// newer one, its request denied) takes its dialog along: the user is never left answering a request
// that is over while the newer one waits behind it.
TEST_F(ProgramLogin, AnEndedCallsNativeDialogCloses) {
    start(false);
    seed("BCDF-2362");
    seed("BCDF-2363");
    m_harness->shell().hold_messages(true);
    auto first = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2362");
    ASSERT_TRUE(m_harness->shell().wait_held_messages(1));
    auto second = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2363");
    EXPECT_EQ(wait(first), json({{"status", "denied"}, {"_status", 200}}));
    EXPECT_EQ(state_of("BCDF-2362"), "denied");
    ASSERT_TRUE(core_task::eventually([&] {
        m_harness->shell().drain();
        return m_harness->shell().closed_messages() == 1 && m_harness->shell().messages().size() == 2 &&
               m_harness->shell().held_messages() == 1;
    })) << "closed " << m_harness->shell().closed_messages() << ", shown " << m_harness->shell().messages().size();
    EXPECT_NE(m_harness->shell().messages()[1].message.find("BCDF-2363"), std::string::npos);
    m_harness->shell().answer_held(true);
    EXPECT_EQ(wait(second), json({{"status", "approved"}, {"scopes", {"openid", "profile"}}, {"_status", 200}}));
    EXPECT_EQ(state_of("BCDF-2363"), "approved");
}

TEST_F(ProgramLogin, ANewerCallForTheSameCodeKeepsTheRequestOpen) {
    start();
    seed("BCDF-2352");
    auto first = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF-2352");
    request_event(1);
    // The program asks again with the same code (a reload): the older call gives way, the request stays.
    auto second = ask("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=bcdf2352");
    EXPECT_EQ(wait(first), json({{"status", "denied"}, {"_status", 200}}));
    EXPECT_EQ(state_of("BCDF-2352"), "pending");
    const auto ev = request_event(2);
    EXPECT_EQ(answer(ev["id"], {{"approve", true}, {"scopes", {"profile"}}}), nullptr);
    EXPECT_EQ(wait(second), json({{"status", "approved"}, {"scopes", {"openid", "profile"}}, {"_status", 200}}));
    EXPECT_EQ(state_of("BCDF-2352"), "approved");
}

TEST_F(ProgramLogin, RefusedRequests) {
    start();
    seed("BCDF-2354", {{"client", {{"clientId", "cl-other"}}}});
    seed("BCDF-2355", {{"kind", "browser"}});
    seed("BCDF-2356", {{"expiresAt", "2001-01-01T00:00:00Z"}});
    struct Case {
        std::string method, uri, body, label;
        int status;
        std::string code;
    } cases[] = {
        {"GET", "vlprog://acme.other/.well-known/velorn-login?user_code=BCDF2354", "", k_label, 403, "forbidden"},
        {"GET", "vlprog://localhost/acme.other/.well-known/velorn-login?user_code=BCDF2354", "", k_label, 403, "forbidden"},
        {"GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2354", "", "main", 403, "forbidden"},
        {"PUT", "vlprog://acme.notes/.well-known/velorn-login", "", k_label, 405, "method_not_allowed"},
        {"GET", "vlprog://acme.notes/.well-known/velorn-login", "", k_label, 400, "bad_code"},
        {"GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDA2345", "", k_label, 400, "bad_code"},
        {"GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCD2345", "", k_label, 400, "bad_code"},
        {"POST", "vlprog://acme.notes/.well-known/velorn-login", std::string(4097, ' '), k_label, 400, "bad_code"},
        {"GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2354", "", k_label, 403, "client_mismatch"},
        {"GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2355", "", k_label, 400, "bad_code"},
    };
    for (const auto& c : cases) {
        const auto r = now(c.method, c.uri, c.body, c.label);
        EXPECT_EQ(r, json({{"status", "error"}, {"error", c.code}, {"_status", c.status}})) << c.uri;
    }
    // The sixth counted call within 600 s is refused (the calls above that reached the count: 2).
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2356")["error"], "code_not_found_or_expired");
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF9999")["error"], "code_not_found_or_expired");
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF9999")["error"], "code_not_found_or_expired");
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF9999")["error"], "rate_limited");
    EXPECT_EQ(state_of("BCDF-2354"), "pending");  // a mismatched request is left alone
}

TEST_F(ProgramLogin, SignedOutAndNotInstalled) {
    start();
    EXPECT_EQ(now("GET", "vlprog://acme.gone/.well-known/velorn-login?user_code=BCDF2345", "", "prog-acme:gone")["error"],
              "not_installed");
    {
        auto ext = m_harness->app().states().get<app::ext::ExtState>();
        std::lock_guard lock(ext->mutex);
        ext->token.assign("");
    }
    EXPECT_EQ(now("GET", "vlprog://acme.notes/.well-known/velorn-login?user_code=BCDF2345")["error"], "unauthenticated");
    bool ok = true;
    EXPECT_EQ(answer("000000000000000000000000", {{"approve", true}}, &ok), "not_found");
    const auto r = m_harness->call("program_login_answer", json{{"id", "x"}, {"answer", {{"approve", true}, {"folderId", 1.5}}}}.dump());
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.json.find("invalid args"), std::string::npos);
}

}  // namespace login_test
}  // namespace velorn::test
