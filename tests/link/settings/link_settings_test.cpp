#include "core/src/link/settings/link_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_home.hpp"

namespace velorn::core::link::settings {
namespace {

class LinkSettingsTest : public ::testing::Test {
protected:
    void put(const std::string& text) { std::ofstream(dir / k_link_settings_file) << text; }
    test::TempDir dir;
};

TEST_F(LinkSettingsTest, ReadsTheSettingOrFallsBackToOn) {
    const struct {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool lock;
    } cases[] = {
        {"NoFile", std::nullopt, true},
        {"Off", R"({"lockSecureOnView": false})", false},
        {"OffWithOtherMembers", R"( {"a": [1, {"b": null}], "lockSecureOnView": false, "a": "again"} )", false},
        {"On", R"({"lockSecureOnView": true})", true},
        {"StringValue", R"({"lockSecureOnView": "false"})", true},
        {"NumberValue", R"({"lockSecureOnView": 0})", true},
        {"EmptyObject", "{}", true},
        {"SecondObject", R"({"lockSecureOnView": false} {})", true},
        {"TrailingText", R"({"lockSecureOnView": false} x)", true},
        {"MemberTwice", R"({"lockSecureOnView": false, "lockSecureOnView": false})", true},
        {"NestedNameIsNotOurs", R"({"x": {"lockSecureOnView": true}, "lockSecureOnView": false})", false},
        {"Array", "[false]", true},
        {"NotJson", "lockSecureOnView=false", true},
        {"Empty", "", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / k_link_settings_file);
        if (c.file) put(*c.file);
        EXPECT_EQ(read_link_settings(dir.path()).lock_secure_on_view, c.lock) << c.name;
    }
}

TEST_F(LinkSettingsTest, TheWrittenFileReadsBack) {
    ASSERT_TRUE(write_link_settings(dir.path(), LinkSettings{false}));
    EXPECT_EQ(read_link_settings(dir.path()), LinkSettings{false});
}

TEST_F(LinkSettingsTest, TheProcessKeepsWhatItReadFirst) {
    EXPECT_TRUE(link_settings());  // nothing loaded yet
    put(R"({"lockSecureOnView": false})");
    ensure_link_settings(dir.path());
    EXPECT_FALSE(link_settings());
    put(R"({"lockSecureOnView": true})");
    ensure_link_settings(dir.path());
    EXPECT_FALSE(link_settings());
}

}  // namespace
}  // namespace velorn::core::link::settings
