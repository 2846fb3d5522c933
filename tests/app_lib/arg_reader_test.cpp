// The argument readers: what each type takes from JSON and what it refuses.

#include <gtest/gtest.h>

#include "app/src/lib/command_args.hpp"

namespace velorn::app::lib {
namespace {

using nlohmann::json;

template <class T>
std::string refusal(const json& v) {
    auto r = ArgReader<T>::read(v);
    return r ? "" : r.error();
}

TEST(ArgReader, IntegersTakeWholeNumbersInRange) {
    EXPECT_EQ(*ArgReader<std::int64_t>::read(json(-5)), -5);
    EXPECT_EQ(*ArgReader<std::uint16_t>::read(json(65535)), 65535);
    EXPECT_EQ(*ArgReader<std::uint64_t>::read(json(18446744073709551615ull)), 18446744073709551615ull);
    EXPECT_EQ(refusal<std::uint16_t>(json(65536)),
              "invalid value: found the integer 65536, expected an unsigned 16-bit integer");
    EXPECT_EQ(refusal<std::uint32_t>(json(-1)),
              "invalid value: found the integer -1, expected an unsigned 32-bit integer");
    EXPECT_EQ(refusal<std::int64_t>(json(1.5)),
              "invalid type: found the number 1.5, expected a signed 64-bit integer");
    EXPECT_EQ(refusal<std::int64_t>(json("7")),
              "invalid type: found the string \"7\", expected a signed 64-bit integer");
    EXPECT_EQ(refusal<std::int64_t>(json(18446744073709551615ull)),
              "invalid value: found the integer 18446744073709551615, expected a signed 64-bit integer");
}

TEST(ArgReader, NumbersTakeAnyJsonNumber) {
    EXPECT_EQ(*ArgReader<double>::read(json(3)), 3.0);
    EXPECT_EQ(*ArgReader<double>::read(json(-0.25)), -0.25);
    EXPECT_EQ(refusal<double>(json(true)), "invalid type: found the boolean true, expected a number");
}

TEST(ArgReader, ArraysOfTextsRefuseOtherItems) {
    EXPECT_EQ(*ArgReader<std::vector<std::string>>::read(json::array({"a", "b"})),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(refusal<std::vector<std::string>>(json::array({"a", 2})),
              "invalid type: found the integer 2, expected a string");
    EXPECT_EQ(refusal<std::vector<std::string>>(json::object()),
              "invalid type: found an object, expected an array of strings");
}

TEST(ArgReader, AnyJsonTakesNullToo) { EXPECT_TRUE(ArgReader<json>::read(json(nullptr))->is_null()); }

TEST(ArgReader, LongTextIsShortenedInTheMessage) {
    EXPECT_EQ(refusal<bool>(json(std::string(50, 'x'))),
              "invalid type: found the string \"" + std::string(40, 'x') + "...\", expected a boolean");
}

}  // namespace
}  // namespace velorn::app::lib
