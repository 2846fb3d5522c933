#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/src/ext/mod/enabled_here.hpp"
#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/install_json.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using namespace app::ext;

// The user's own switch of an installed extension on this device, against a registry of each kind of
// entry and the user's real local.json.
class EnabledHere : public ::testing::Test {
  protected:
    fs::path root = fs::path(::testing::TempDir()) / ("ext_enabled_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ExtState state{root / "ext"};
    void SetUp() override {
        fs::remove_all(root);
        ASSERT_TRUE(ext_switch_user(state, 4));
        std::lock_guard lock(state.mutex);
        auto add = [&](const std::string& id, bool at_service) {
            InstallEntry e;
            e.id = id;
            e.version = "1.0.0";
            e.enabled_at_service = at_service;
            e.enabled = at_service;
            return &(state.registry[id] = std::move(e));
        };
        add("acme.notes", true);
        add("acme.helper~acme.notes", true)->copy_of = "acme.notes";
        add("acme.off", false);
        add("acme.dev", true)->dev = true;
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path file() { return ext_data_path(state.data_dir(), 4) / "local.json"; }
    std::set<std::string> stored() {
        auto text = core::fs::read_file(file());
        if (!text) return {};
        return local_state_from_text(*text).value_or(LocalState{}).turned_off;
    }
    // id -> {enabled, disabled_here}
    std::map<std::string, std::pair<bool, bool>> states() {
        std::lock_guard lock(state.mutex);
        std::map<std::string, std::pair<bool, bool>> out;
        for (const auto& [id, e] : state.registry) out[id] = {e.enabled, e.disabled_here};
        return out;
    }
};

TEST_F(EnabledHere, OffAndOnAgainTakeTheCopiesAlongAndNeverOverruleTheService) {
    ASSERT_TRUE(ext_set_enabled_here(state, "acme.notes", false));
    EXPECT_EQ(stored(), (std::set<std::string>{"acme.notes"}));
    auto s = states();
    EXPECT_EQ(s["acme.notes"], std::pair(false, true));
    EXPECT_EQ(s["acme.helper~acme.notes"], std::pair(false, true));
    EXPECT_EQ(s["acme.off"], std::pair(false, false));
    // Asked again: the same state, nothing else.
    ASSERT_TRUE(ext_set_enabled_here(state, "acme.notes", false));
    EXPECT_EQ(states(), s);

    // Turned on here, one the service keeps off stays off; turning it off here is still remembered.
    ASSERT_TRUE(ext_set_enabled_here(state, "acme.off", true));
    EXPECT_EQ(states()["acme.off"], std::pair(false, false));
    ASSERT_TRUE(ext_set_enabled_here(state, "acme.off", false));
    EXPECT_EQ(stored(), (std::set<std::string>{"acme.notes", "acme.off"}));

    ASSERT_TRUE(ext_set_enabled_here(state, "acme.notes", true));
    EXPECT_EQ(stored(), (std::set<std::string>{"acme.off"}));
    s = states();
    EXPECT_EQ(s["acme.notes"], std::pair(true, false));
    EXPECT_EQ(s["acme.helper~acme.notes"], std::pair(true, false));
    // The listing says which of the two turned it off.
    const auto listed = nlohmann::json::parse(ext_registry_to_json({state.registry.at("acme.off")}));
    EXPECT_EQ(listed[0]["enabled"], false);
    EXPECT_EQ(listed[0]["disabledHere"], true);
}

TEST_F(EnabledHere, RefusalsChangeNothing) {
    const struct {
        std::string id;
        std::string code;
    } cases[] = {
        {"acme.gone", "not_found"},
        {"acme.helper~acme.notes", "not_found"},  // a copy follows its owner
        {"acme.dev", "dev_install"},
    };
    const auto before = states();
    for (const auto& c : cases) {
        auto r = ext_set_enabled_here(state, c.id, false);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().text(), c.code) << c.id;
    }
    EXPECT_EQ(states(), before);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(EnabledHere, AChoiceThatCannotBeSavedIsNotMade) {
    fs::create_directories(file());  // a folder where the file goes: the atomic replace fails
    auto r = ext_set_enabled_here(state, "acme.notes", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(states()["acme.notes"], std::pair(true, false));
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.local.turned_off.empty());
}

TEST(ExtSetEnabled, TheCommandIsTheMainWindowsAndNamesWhatIsMissing) {
    test::AppHarness h;
    struct Case {
        std::string body;
        std::string label;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"id":"acme.notes","enabled":false})", "main", "not_found"},  // nobody signed in: no install
        {R"({"id":"acme.notes","enabled":false})", "ext-acme", "forbidden"},
        {R"({"id":"acme.notes"})", "main", "enabled"},
        {R"({"id":"acme.notes","enabled":"no"})", "main", "enabled"},
    };
    for (const auto& c : cases) {
        const auto a = h.call("ext_set_enabled", c.body, c.label);
        EXPECT_FALSE(a.resolved) << c.body << " " << c.label;
        EXPECT_NE(a.json.find(c.answer), std::string::npos) << c.body << " " << c.label << ": " << a.json;
    }
}

}  // namespace
}  // namespace velorn::test_ext_pkg
