// Texts an attacker could put in a package's manifest: each gives a reading error or a refusal,
// never a crash, a hang or a partly read record.

#include <gtest/gtest.h>

#include <string>

#include "core/src/ext/manifest.hpp"
#include "core/src/ext/manifest_read.hpp"

namespace velorn::core::ext {
namespace hostile_test {

constexpr const char* k_head =
    R"({"id":"acme.notes-plus","name":"Notes Plus","version":"1.2.3","apiVersion":1,"description":{"tr":"Not"},"storeCategory":"files","icon":"i.png",)";

std::string with_member(const std::string& member) { return k_head + member + "}"; }

// A setting's default nested so that the whole text has `levels` levels: the manifest, the settings
// list and the setting are the first three.
std::string nested_default(std::size_t levels) {
    const std::size_t inner = levels - 3;
    return with_member(R"("settings":[{"key":"k","type":"t","label":{"tr":"x"},"default":)" +
                       std::string(inner, '[') + std::string(inner, ']') + "}]");
}

TEST(ManifestHostile, NestingStopsAt127LevelsWithoutRecursion) {
    auto at_limit = manifest_read(nested_default(127));
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    const std::string too_deep = nested_default(128);
    auto past = manifest_read(too_deep);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "recursion limit exceeded");
    EXPECT_EQ(
        past.error().field, "settings[0].default" + [] {
            std::string p;
            for (int i = 0; i < 123; ++i) p += "[0]";
            return p;
        }());
    // Reading stops just after the bracket that opens the 128th level.
    EXPECT_EQ(past.error().column, too_deep.find(":[[") + 1 + 125);

    // A megabyte of brackets, and of objects, as the whole text and inside a value.
    const std::string brackets(1 << 20, '[');
    std::string objects;
    for (int i = 0; i < (1 << 20) / 5; ++i) objects += R"({"a":)";
    EXPECT_EQ(manifest_read(brackets).error().message, "invalid type: sequence, expected a string");
    EXPECT_TRUE(manifest_read(objects).error().message.starts_with("unknown field `a`"));
    for (const std::string& text :
         {with_member(R"("settings":[{"key":"k","type":"t","label":{"tr":"x"},"default":)" + brackets),
          with_member(R"("permissions":[)" + objects)}) {
        auto r = manifest_read(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "recursion limit exceeded");
        EXPECT_EQ(r.error().line, 1u);
    }
}

TEST(ManifestHostile, NumbersPastTheirWidths) {
    const std::string thousand_digits(1000, '9');
    struct Case {
        std::string member;
        std::string message;
    };
    const Case cases[] = {
        {R"("storage":{"quotaMB":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"("storage":{"quotaMB":4294967295})", ""},
        {R"("storage":{"quotaMB":-0})", ""},
        {R"("contributes":{"p":[{"id":"a","title":["A"],"page":"p","sizes":[[256,1]]}]})",
         "invalid value: integer `256`, expected u8"},
        {R"("contributes":{"p":[{"id":"a","title":["A"],"page":"p","sizes":[[255,0]]}]})", ""},
        {R"("contributes":{"p":[{"id":"a","title":["A"],"page":"p","sizes":[[-1,0]]}]})",
         "invalid value: integer `-1`, expected u8"},
        {R"("server":{"entry":"s.js","memoryMB":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected u32"},
        {R"("server":{"entry":"s.js","memoryMB":-9223372036854775808})",
         "invalid value: integer `-9223372036854775808`, expected u32"},
        {R"("server":{"entry":"s.js","memoryMB":1e2})", "invalid type: floating point `100.0`, expected u32"},
        {R"("server":{"entry":"s.js","memoryMB":)" + thousand_digits + "}", "number out of range"},
        {R"("settings":[{"key":"k","type":"t","label":["x"],"default":)" + thousand_digits + "}]",
         "number out of range"},
        {R"("settings":[{"key":"k","type":"t","label":["x"],"default":1e999}])", "number out of range"},
        {R"("settings":[{"key":"k","type":"t","label":["x"],"default":0.)" + thousand_digits + "}]", ""},
    };
    for (const auto& c : cases) {
        auto r = manifest_read(with_member(c.member));
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.member.substr(0, 100) << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.member.substr(0, 100);
            EXPECT_EQ(r.error().message, c.message) << c.member.substr(0, 100);
        }
    }
}

TEST(ManifestHostile, BrokenTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string valid = with_member(R"("entry":{"ui":"index.html"})");
    const Case cases[] = {
        {"\xEF\xBB\xBF" + valid, "expected value"},
        {with_member(R"("homepage":"\ud800")"), "lone leading surrogate in hex escape"},
        {with_member(R"("homepage":"\ud800\u0041")"), "lone leading surrogate in hex escape"},
        {with_member(R"("homepage":"\udc00")"), "lone trailing surrogate in hex escape"},
        {with_member(R"("homepage":"\x")"), "invalid escape"},
        {with_member("\"homepage\":\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {with_member("\"homepage\":\"\xFF\""), "invalid unicode code point"},
        {with_member("\"homepage\":\"\xC0\xAF\""), "invalid unicode code point"},
        {with_member("\"homepage\":\"\xED\xA0\x80\""), "invalid unicode code point"},
        {with_member("\"home\xFF\":1"), "invalid unicode code point"},
        {valid + std::string(1, '\0'), "trailing characters"},
        {valid + " // comment", "trailing characters"},
        {valid + ",", "trailing characters"},
        {std::string("{\"id\":\"a\0b\"}", 12),
         "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (const auto& c : cases) {
        auto r = manifest_read(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 200);
        EXPECT_EQ(r.error().message, c.message) << c.text.substr(0, 200);
    }
    // An escaped surrogate pair is one character.
    auto pair = manifest_read(with_member(R"("homepage":"\ud83d\ude00")"));
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(*pair->homepage, "\xF0\x9F\x98\x80");
}

TEST(ManifestHostile, HugeStringReadsAndIsRefusedByItsRule) {
    const std::string huge(10 << 20, 'a');
    auto read = manifest_read(with_member(
        R"("entry":{"ui":"index.html"},"pages":[{"id":"main","title":{"tr":")" + huge + R"("}}])"));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->pages.at(0).title.tr.size(), huge.size());
    auto loaded = manifest_load(with_member(
        R"("entry":{"ui":"index.html"},"pages":[{"id":"main","title":{"tr":")" + huge + R"("}}])"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "velorn.json: sayfa id [a-z0-9-]{1,30} ve title.tr zorunlu");
}

TEST(ManifestHostile, RepeatedKeysAtEveryLevel) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("icon":"j.png")", "duplicate field `icon`"},
        {R"("entry":{"ui":"a.html","ui":"a.html"})", "duplicate field `ui`"},
        {R"("pages":[{"id":"a","id":"a","title":["A"]}])", "duplicate field `id`"},
        {R"("addons":{"kinds":[],"open":true,"open":false})", "duplicate field `open`"},
        {R"("contributes":{"p":[{"id":"a","title":["A"],"page":"p","sizes":[{"w":1,"w":1,"h":1}]}]})",
         "duplicate field `w`"},
    };
    for (const auto& [member, message] : cases) {
        auto r = manifest_read(with_member(member));
        ASSERT_FALSE(r) << member;
        EXPECT_EQ(r.error().message, message) << member;
    }
}

}  // namespace hostile_test
}  // namespace velorn::core::ext
