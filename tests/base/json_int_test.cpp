#include "core/src/base/json_int.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace velorn {
namespace json_int_test {

struct Case {
    const char* text;
    std::optional<std::int64_t> want;
};

// Both integer kinds at and past the signed bounds, and what is no integer at all.
const Case k_cases[] = {
    {"0", 0},
    {"42", 42},
    {"-1", -1},
    {"9223372036854775807", INT64_MAX},
    {"-9223372036854775808", INT64_MIN},
    {"9223372036854775808", std::nullopt},
    {"18446744073709551615", std::nullopt},
    {"1.5", std::nullopt},
    {"1.0", std::nullopt},
    {"1e3", std::nullopt},
    {"\"7\"", std::nullopt},
    {"true", std::nullopt},
    {"null", std::nullopt},
    {"[1]", std::nullopt},
    {"{\"a\":1}", std::nullopt},
};

TEST(JsonInt64, BothJsonFormsAgree) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_int64(nlohmann::json::parse(c.text)), c.want);
        EXPECT_EQ(json_int64(nlohmann::ordered_json::parse(c.text)), c.want);
    }
}

}  // namespace json_int_test
}  // namespace velorn
