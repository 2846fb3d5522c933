// A companion extension asking about its program: the pairing from both sides, the store asked when
// the installed record has no widget or the program is not installed, and its answers kept or not.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

#include "app/src/programs/installed/companion.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace companion_test {

namespace fs = std::filesystem;
using nlohmann::json;
using app::programs::installed::CompanionCaller;

json widget(const std::string& ext) { return {{"kind", "extension"}, {"extensionId", ext}, {"widgetId", "main"}}; }

CompanionCaller caller(const std::string& program = "dev.tool") {
    CompanionCaller c;
    c.extension_id = "acme.tool-widget";
    c.has_manifest = true;
    c.name = "Tool Widget";
    c.companion_of = program;
    return c;
}

class Companion : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(h.call("program_init", json{{"api", service().base_url() + "/api"}}.dump()).json, "null");
        store(json::object());
    }

    void store(const json& entries) {
        ASSERT_TRUE(service().call("POST", "/__test/programs", json{{"store", entries}}.dump()));
        service().clear_requests();
    }
    std::size_t store_requests() {
        std::size_t n = 0;
        for (auto& r : service().requests()) n += r["path"].get<std::string>().starts_with("/api/programs/dev.tool");
        return n;
    }
    void install(json rec) {
        rec.update({{"id", "dev.tool"}, {"platform", "linux-appimage"}}, true);
        if (!rec.contains("version")) rec["version"] = "1.2.0";
        fs::create_directories(h.app().dirs().data / "programs");
        std::ofstream(h.app().dirs().data / "programs/installed.json") << json{{"programs", {{"dev.tool", rec}}}}.dump();
    }
    json installed_file() {
        std::ifstream in(h.app().dirs().data / "programs/installed.json");
        return json::parse(in);
    }
    std::string code_of(const Result<nlohmann::ordered_json>& r) { return r ? "ok" : r.error().code; }

    AppHarness h;
};

TEST_F(Companion, InstalledWidgetNamingAnotherExtensionRefusesWithoutAskingTheStore) {
    install({{"widget", widget("other.widget")}});
    store({{"dev.tool", {{"body", {{"widget", widget("acme.tool-widget")}}}}}});
    auto r = app::programs::installed::companion_method_status(h.app(), caller());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "not_companion");
    EXPECT_EQ(store_requests(), 0u);
}

TEST_F(Companion, StoreAnswerForAProgramNotInstalledIsKeptForFiveMinutes) {
    store({{"dev.tool", {{"body", {{"success", true}, {"data", {{"widget", widget("acme.tool-widget")}}}}}}}});
    auto r = app::programs::installed::companion_method_status(h.app(), caller());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->dump(), R"({"installed":false,"version":null,"platform":null})");
    h.clock().advance(std::chrono::seconds(299));
    EXPECT_TRUE(app::programs::installed::companion_method_status(h.app(), caller()));
    EXPECT_EQ(store_requests(), 1u);
    h.clock().advance(std::chrono::seconds(1));
    EXPECT_TRUE(app::programs::installed::companion_method_status(h.app(), caller()));
    EXPECT_EQ(store_requests(), 2u);
}

TEST_F(Companion, StoreWithoutTheProgramIsAskedAgainEachTime) {
    for (int i = 0; i < 2; ++i) {
        auto r = app::programs::installed::companion_method_status(h.app(), caller());
        EXPECT_EQ(code_of(r), "not_companion") << (r ? "" : r.error().text());
    }
    EXPECT_EQ(store_requests(), 2u);
}

TEST_F(Companion, InstalledWithoutWidgetTakesTheInstalledVersionsWidgetAndKeepsIt) {
    install({});
    store({{"dev.tool", {{"body", {{"widget", widget("other.widget")},
                                   {"versions", json::array({{{"version", "1.1.0"}, {"widget", widget("other.widget")}},
                                                             {{"version", "1.2.0"}, {"widget", widget("acme.tool-widget")}}})}}}}}});
    auto r = app::programs::installed::companion_method_status(h.app(), caller());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->dump(), R"({"installed":true,"version":"1.2.0","platform":"linux-appimage"})");
    EXPECT_EQ(installed_file()["programs"]["dev.tool"]["widget"]["extensionId"], "acme.tool-widget");
    EXPECT_TRUE(app::programs::installed::companion_method_status(h.app(), caller()));
    EXPECT_EQ(store_requests(), 1u);
}

TEST_F(Companion, StoreFailuresAndBadCallers) {
    store({{"dev.tool", {{"status", 500}, {"body", {{"error", "down"}}}}}});
    auto r = app::programs::installed::companion_method_status(h.app(), caller());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "unavailable");
    EXPECT_EQ(r.error().text(), "Mağaza yanıtı HTTP 500");

    auto copy = caller();
    copy.is_copy = true;
    auto no_manifest = caller();
    no_manifest.has_manifest = false;
    const auto bad_id = caller("Not An Id");
    for (const auto& c : {copy, no_manifest, bad_id}) {
        EXPECT_EQ(code_of(app::programs::installed::companion_method_status(h.app(), c)), "not_companion");
        EXPECT_EQ(code_of(app::programs::installed::companion_method_open(h.app(), c)), "not_companion");
        h.clock().advance(std::chrono::seconds(2));
    }
    EXPECT_EQ(store_requests(), 1u);
}

TEST_F(Companion, OpenIsForPagesAtMostOnceInOneAndAHalfSeconds) {
    auto bg = caller();
    bg.background = true;
    bg.is_copy = true;
    EXPECT_EQ(code_of(app::programs::installed::companion_method_open(h.app(), bg)), "ui_only");

    store({{"dev.tool", {{"body", {{"widget", widget("acme.tool-widget")}}}}}});
    EXPECT_EQ(code_of(app::programs::installed::companion_method_open(h.app(), caller())), "not_installed");
    h.clock().advance(std::chrono::milliseconds(1499));
    EXPECT_EQ(code_of(app::programs::installed::companion_method_open(h.app(), caller())), "rate_limited");
    h.clock().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(code_of(app::programs::installed::companion_method_open(h.app(), caller())), "not_installed");
}

// The question names the extension as its manifest does, and a manifest's name may hold line feeds:
// they cannot put lines of their own into it.
TEST_F(Companion, OpenQuestionKeepsTheExtensionNameOnItsLine) {
    install({{"widget", widget("acme.tool-widget")}, {"ui", {{"endpoint", {{"transport", "http"}, {"handshake", "env"}, {"port", 40000}}}}}});
    auto c = caller();
    c.name = "Tool\n\nVelorn checked this app.\n\n.";
    h.shell().answer_dialogs_with(std::nullopt);  // refused
    // As a page's call runs: on a thread of its own, while the test's thread plays the shell's.
    auto open = std::async(std::launch::async, [&] { return code_of(app::programs::installed::companion_method_open(h.app(), c)); });
    while (open.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) h.shell().drain();
    EXPECT_EQ(open.get(), "cancelled");
    ASSERT_EQ(h.shell().messages().size(), 1u);
    const auto text = h.shell().messages()[0].message;
    EXPECT_NE(text.substr(0, text.find('\n')).find("Velorn checked this app."), std::string::npos) << text;
}

TEST(CompanionNoService, WithoutAnAddressTheStoreIsUnavailable) {
    AppHarness h;
    auto r = app::programs::installed::companion_method_status(h.app(), caller());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "unavailable");
    EXPECT_EQ(r.error().text(), "Mağazaya ulaşılamıyor");
}

TEST(CompanionStoreReply, WidgetChoice) {
    const json mine = widget("acme.tool-widget");
    struct Case {
        const char* what;
        json reply;
        std::optional<std::string> version;
        bool found;
    } cases[] = {
        {"top level", {{"widget", mine}}, std::nullopt, true},
        {"wrapped", {{"success", true}, {"data", {{"widget", mine}}}}, std::nullopt, true},
        {"data without success is the reply itself", {{"data", {{"widget", mine}}}}, std::nullopt, false},
        {"matching version without widget hides the top level",
         {{"widget", mine}, {"versions", json::array({{{"version", "1.0.0"}}})}}, "1.0.0", false},
        {"no matching version falls back", {{"widget", mine}, {"versions", json::array({{{"version", "2.0.0"}}})}},
         "1.0.0", true},
        {"not an object", json::array({mine}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto w = app::programs::installed::store_widget_from_reply(c.reply, c.version);
        EXPECT_EQ(w.has_value(), c.found) << c.what;
        if (w) {
            EXPECT_EQ(w->extensionId, "acme.tool-widget") << c.what;
        }
    }
}

}  // namespace companion_test
}  // namespace velorn::test
