#include "core/src/base/json_strict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velorn {
namespace {

TEST(JsonStrict, RepeatedKeysRefusedOnlyWhenAsked) {
    struct Case {
        const char* text;
        bool strict_ok;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"a":2}})", false},
        {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects
        {R"({"a":{"b":1},"b":2})", true},  // same key at different depths
        {R"({"a":[{"k":1,"k":1}]})", false},
    };
    for (const auto& c : cases) {
        auto strict = parse_json(c.text, DuplicateKeys::Refuse);
        EXPECT_EQ(strict.has_value(), c.strict_ok) << c.text;
        if (!c.strict_ok) {
            EXPECT_EQ(strict.error().code, "duplicate_key") << c.text;
        }
        EXPECT_TRUE(parse_json(c.text, DuplicateKeys::Allow)) << c.text;
    }
}

TEST(JsonStrict, InvalidTextIsAnErrorNotAnException) {
    for (const char* text : {"", "{", "{\"a\":}", "[1,2", "nul"}) {
        auto r = parse_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code, "invalid_json");
    }
}

TEST(JsonStrict, OrderedKeepsKeyOrder) {
    auto r = parse_ordered_json(R"({"z":1,"a":2})", DuplicateKeys::Refuse);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace velorn
