#include "core/src/ext/checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/src/ext/manifest.hpp"

namespace velorn::core::ext {
namespace checks_test {

TEST(ExtChecks, ExtensionAndProgramIds) {
    const std::string pub32(32, 'p');
    const std::string pub33(33, 'p');
    const std::string pub40(40, 'p');
    const std::string name40(40, 'n');
    const std::string name41(41, 'n');
    const std::string name64(64, 'n');
    struct Case {
        std::string id;
        bool ext;
        bool program;
    };
    const Case cases[] = {
        {"ab.cd", true, true},
        {"a.cd", false, false},
        {"ab.c", false, false},
        {"_x.my-ext", true, false},
        {"-x.my-ext", true, false},
        {"ab.my_ext", false, false},
        {"Ab.cd", false, false},
        {"ab.Cd", false, false},
        {"ab.cd.ef", false, false},
        {"abcd", false, false},
        {"ab.-cd", false, false},
        {"a_b.cd", true, true},
        {pub32 + ".cd", true, true},
        {pub33 + ".cd", false, true},
        {pub40 + ".cd", false, true},
        {pub40 + "p.cd", false, false},
        {"ab." + name40, true, true},
        {"ab." + name41, false, true},
        {"ab." + name64, false, true},
        {"ab." + name64 + "n", false, false},
        {"", false, false},
        {"ab.c\xC3\xA4", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ext_id_ok(c.id), c.ext) << c.id;
        EXPECT_EQ(program_id_ok(c.id), c.program) << c.id;
    }
}

TEST(ExtChecks, SemanticVersions) {
    EXPECT_EQ(parse_semver("1.2.3"), (SemVer{1, 2, 3}));
    EXPECT_EQ(parse_semver("0.0.0"), (SemVer{0, 0, 0}));
    EXPECT_EQ(parse_semver("18446744073709551615.0.10"), (SemVer{18446744073709551615u, 0, 10}));
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.3.", ".1.2", "1..2", "01.2.3", "1.00.3", "1.2.3-beta",
                            "1.2.3+build", " 1.2.3", "1.2.3 ", "+1.2.3", "-1.2.3", "1.2.x", "",
                            "18446744073709551616.0.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ExtChecks, TimesOfDay) {
    EXPECT_EQ(parse_hh_mm("09:30"), (TimeOfDay{9, 30}));
    EXPECT_EQ(parse_hh_mm("00:00"), (TimeOfDay{0, 0}));
    EXPECT_EQ(parse_hh_mm("23:59"), (TimeOfDay{23, 59}));
    EXPECT_EQ(parse_hh_mm("+9:05"), (TimeOfDay{9, 5}));
    EXPECT_EQ(parse_hh_mm("9:030"), (TimeOfDay{9, 30}));
    for (const char* bad : {"9:30", "09:5", "24:00", "12:60", "12-30", "-1:30", "+:300", "12:+", "1 :30",
                            "12:3a", "09:300", "", ":1234"})
        EXPECT_FALSE(parse_hh_mm(bad)) << bad;
}

TEST(ExtChecks, TriggerSchedulesAtTheirBounds) {
    struct Case {
        const char* text;
        std::optional<TriggerSchedule> expected;
    };
    const Case cases[] = {
        {"every 15m", EveryMinutes{15}},
        {"every 1440m", EveryMinutes{1440}},
        {"every 14m", std::nullopt},
        {"every 1441m", std::nullopt},
        {"every +30m", EveryMinutes{30}},
        {"every 030m", EveryMinutes{30}},
        {"every 30M", std::nullopt},
        {"every 30", std::nullopt},
        {"every m", std::nullopt},
        {"every +m", std::nullopt},
        {"every -5m", std::nullopt},
        {"every 4294967311m", std::nullopt},
        {"every  \t 20m ", EveryMinutes{20}},
        {"every\xE3\x80\x80"
         "20m",
         EveryMinutes{20}},  // ideographic space
        {"Every 20m", std::nullopt},
        {"every 20m now", std::nullopt},
        {"hourly", Hourly{}},
        {"  hourly \n", Hourly{}},
        {"Hourly", std::nullopt},
        {"hourly 1", std::nullopt},
        {"daily 00:00", Daily{{0, 0}}},
        {"daily 23:59", Daily{{23, 59}}},
        {"daily 24:00", std::nullopt},
        {"daily 9:30", std::nullopt},
        {"daily", std::nullopt},
        {"weekly mon 00:00", Weekly{0, {0, 0}}},
        {"weekly sun 23:59", Weekly{6, {23, 59}}},
        {"weekly Sun 23:59", std::nullopt},
        {"weekly sunday 23:59", std::nullopt},
        {"weekly sun 23:60", std::nullopt},
        {"weekly sun", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_trigger_schedule(c.text), c.expected) << c.text;
}

TEST(ExtChecks, TitlesCountUnicodeScalars) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "\xF0\x9F\x98\x80";  // 40 characters, 160 bytes
    struct Case {
        Text title;
        bool ok;
    };
    const Case cases[] = {
        {{"Ana", std::nullopt}, true},
        {{forty, std::nullopt}, true},
        {{forty + "x", std::nullopt}, false},
        {{"x", forty}, true},
        {{"x", forty + "x"}, false},
        {{"x", ""}, true},
        {{"", std::nullopt}, false},
        {{" \t\xC2\xA0\xE2\x80\x83", std::nullopt}, false},  // white space only, Unicode spaces too
        {{" a ", std::nullopt}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(title_text_ok(c.title), c.ok) << c.title.tr;
}

}  // namespace checks_test
}  // namespace velorn::core::ext
