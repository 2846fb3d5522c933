// kvm_layout_get, kvm_layout_set and kvm_layout_import through the dispatcher against the stand-in:
// the window and the arguments first, the version check before any request, the size limit, the
// import's refusals, and what reaches the controller.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/kvm/layout/layout_record.hpp"
#include "core/src/kvm/layout/layout_store.hpp"
#include "tests/kvm/cmds/kvm_road.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace kvm_layout_commands_test {
namespace {

using namespace velorn;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::int64_t k_self = 11;

class KvmLayoutCommands : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        h = test::kvm_road::app_on(service());
        test::kvm_road::sign_in(service(), "tok", k_self, "dkey", false);
        kvm = h->app().states().get<app::kvm::KvmShared>();
        ASSERT_TRUE(kvm);
        app::kvm::KvmControllerHooks hooks;
        hooks.layout_changed = [this](ojson reply) {
            told.push_back(std::move(reply));
            return true;
        };
        kvm->set_hooks(hooks);
        core::kvm::layout::server_layout_absent() = false;
    }

    std::string code_of(const test::CallAnswer& a) const {
        if (a.resolved) return "<resolved " + a.json + ">";
        auto j = json::parse(a.json, nullptr, false);
        if (j.is_string()) return j.get<std::string>();
        if (j.is_object() && j.contains("code")) return j["code"].get<std::string>();
        return a.json;
    }
    std::size_t layout_requests() const {
        std::size_t n = 0;
        for (const auto& e : service().requests())
            if (e["path"].get<std::string>().find("layout") != std::string::npos) ++n;
        return n;
    }
    void service_layout(std::int64_t device, std::int64_t version, const json& layout) const {
        auto reply = service().call("POST", "/__test/kvm/layouts",
                                    json{{"deviceId", device}, {"version", version}, {"layout", layout}}.dump());
        ASSERT_TRUE(reply && reply->status == 200);
    }
    static std::string set_body(const ojson& layout, const std::string& version) {
        return R"({"layout":)" + layout.dump() + R"(,"version":)" + version + "}";
    }

    std::unique_ptr<test::AppHarness> h;
    std::shared_ptr<app::kvm::KvmShared> kvm;
    std::vector<ojson> told;
};

const ojson k_layout = ojson::parse(R"({"devices":{"11":{"x":0,"y":0},"7":{"x":1,"y":0}}})");

TEST_F(KvmLayoutCommands, WindowAndArgumentsComeFirst) {
    const struct {
        const char* command;
        std::string body;
        const char* window;
        const char* code;  // nullptr: refused by the command layer
    } cases[] = {
        {"kvm_layout_get", "{}", "scene-1", "forbidden"},
        {"kvm_layout_set", set_body(k_layout, "0"), "scene-1", "forbidden"},
        {"kvm_layout_import", R"({"fromDevice":7})", "helper", "forbidden"},
        {"kvm_layout_set", set_body(k_layout, "3.0"), "main", nullptr},
        {"kvm_layout_set", R"({"version":0})", "main", nullptr},
        {"kvm_layout_set", R"({"layout":{}})", "main", nullptr},
        {"kvm_layout_set", set_body(k_layout, "9223372036854775808"), "main", nullptr},
        {"kvm_layout_import", R"({"fromDevice":"7"})", "main", nullptr},
        {"kvm_layout_import", R"({"fromDevice":7.5})", "main", nullptr},
    };
    for (const auto& c : cases) {
        const auto a = h->call(c.command, c.body, c.window);
        EXPECT_FALSE(a.resolved) << c.command << " " << c.body;
        if (c.code) {
            EXPECT_EQ(code_of(a), c.code) << c.command << " " << c.body;
        } else {
            EXPECT_NE(code_of(a), "forbidden") << c.command << " " << c.body;
        }
    }
    EXPECT_EQ(layout_requests(), 0u);
    EXPECT_TRUE(told.empty());
}

TEST_F(KvmLayoutCommands, SetChecksTheVersionThenStoresAndTellsTheController) {
    const auto first = h->call("kvm_layout_set", set_body(k_layout, "0"));
    ASSERT_TRUE(first.resolved) << first.json;
    // The reply keeps the page's member order, and says the service took it.
    EXPECT_EQ(first.json, R"({"version":1,"layout":)" + k_layout.dump() + R"(,"published":true})");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["version"], 1);

    service().clear_requests();
    for (const char* stale : {"0", "3"}) EXPECT_EQ(code_of(h->call("kvm_layout_set", set_body(k_layout, stale))), "version_conflict");
    EXPECT_EQ(layout_requests(), 0u);

    // The service away: stored here, one above, not published.
    service().set_faults({{"method", "PUT"}, {"path", "/api/kvm/devices/self/layout"}, {"status", 500}});
    const auto offline = h->call("kvm_layout_set", set_body(k_layout, "1"));
    ASSERT_TRUE(offline.resolved) << offline.json;
    EXPECT_EQ(json::parse(offline.json)["version"], 2);
    EXPECT_EQ(json::parse(offline.json)["published"], false);
    EXPECT_EQ(told.size(), 2u);

    // Back again: the get uploads it.
    service().clear_faults();
    const auto got = h->call("kvm_layout_get");
    ASSERT_TRUE(got.resolved) << got.json;
    EXPECT_EQ(json::parse(got.json)["version"], 2);
    EXPECT_EQ(told.size(), 3u);
    auto stored = core::kvm::layout::kvm_layout_store_read(kvm->dir(), k_self);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->published);
}

TEST_F(KvmLayoutCommands, SizeLimitOnCompactJson) {
    const std::size_t overhead = ojson{{"devices", {{"11", ojson::object()}}}, {"pad", ""}}.dump().size();
    ojson at{{"devices", {{"11", ojson::object()}}}, {"pad", std::string(core::kvm::layout::k_layout_max_bytes - overhead, 'x')}};
    ojson past = at;
    past["pad"] = at["pad"].get<std::string>() + "x";
    EXPECT_EQ(code_of(h->call("kvm_layout_set", set_body(past, "0"))), "layout_too_large");
    EXPECT_EQ(layout_requests(), 0u);
    EXPECT_TRUE(h->call("kvm_layout_set", set_body(at, "0")).resolved);
}

TEST_F(KvmLayoutCommands, ImportRefusalsThenTheLayoutBecomesThisDevices) {
    EXPECT_EQ(code_of(h->call("kvm_layout_import", R"({"fromDevice":11})")), "bad_device");
    EXPECT_EQ(layout_requests(), 0u);

    service().set_faults({{"path", "/api/kvm/devices/7/layout"}, {"status", 404}, {"times", 1}});
    EXPECT_EQ(code_of(h->call("kvm_layout_import", R"({"fromDevice":7})")), "import_unavailable");
    service().set_faults({{"path", "/api/kvm/devices/7/layout"}, {"status", 403}, {"times", 1}});
    EXPECT_EQ(code_of(h->call("kvm_layout_import", R"({"fromDevice":7})")), "forbidden");
    // An answer past any layout's length is cut off as it arrives, before any of it is parsed.
    service().set_faults({{"path", "/api/kvm/devices/7/layout"}, {"flood", 1 << 20}, {"times", 1}});
    EXPECT_EQ(code_of(h->call("kvm_layout_import", R"({"fromDevice":7})")), "layout_too_large");

    for (const json& bad : {json(nullptr), json("x"), json::array(), json{{"other", 1}}, json{{"devices", json::object()}},
                            json{{"devices", json::array()}}}) {
        service_layout(7, 3, bad);
        EXPECT_EQ(code_of(h->call("kvm_layout_import", R"({"fromDevice":7})")), "no_layout") << bad.dump();
    }
    EXPECT_TRUE(told.empty());

    service_layout(7, 3, json::parse(R"({"devices":{"7":{"x":0,"y":0}}})"));
    const auto a = h->call("kvm_layout_import", R"({"fromDevice":7})");
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(json::parse(a.json)["version"], 1);
    ASSERT_EQ(told.size(), 1u);
    auto stored = core::kvm::layout::kvm_layout_store_read(kvm->dir(), k_self);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->layout, ojson::parse(R"({"devices":{"7":{"x":0,"y":0}}})"));
}

TEST_F(KvmLayoutCommands, AConflictingEditIsKeptAndSaidSo) {
    ASSERT_TRUE(core::kvm::layout::kvm_layout_store_write(
        kvm->dir(), {k_self, 5, k_layout, false, false, 1, std::int64_t{4}}));
    service_layout(k_self, 6, json::parse(R"({"devices":{"11":{"x":9,"y":9}}})"));
    const auto got = h->call("kvm_layout_get");
    ASSERT_TRUE(got.resolved) << got.json;
    EXPECT_EQ(got.json, R"({"version":5,"layout":)" + k_layout.dump() + R"(,"conflict":"version_conflict","serverVersion":6})");
    // Saved on the edit's own version: the service moved on, so not written over.
    EXPECT_EQ(code_of(h->call("kvm_layout_set", set_body(k_layout, "5"))), "version_conflict");
    // Saved on the service's version: the user's choice, written over it.
    const auto over = h->call("kvm_layout_set", set_body(k_layout, "6"));
    ASSERT_TRUE(over.resolved) << over.json;
    EXPECT_EQ(json::parse(over.json)["version"], 7);
}

}  // namespace
}  // namespace kvm_layout_commands_test
