#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/src/base/json_member_slots.hpp"

namespace velorn::core {
namespace json_member_slots_test {

// Below and past the count where the index takes over: members keep the order they came in, and a
// name given again keeps its first place and takes the later value.
TEST(JsonMemberSlots, RepeatedNamesKeepTheirFirstPlace) {
    for (const int count : {3, 40}) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        JsonMemberSlots members(object);
        nlohmann::ordered_json want = nlohmann::ordered_json::object();
        for (int i = 0; i < count; ++i) {
            members.slot("k" + std::to_string(i)) = i;
            want["k" + std::to_string(i)] = i;
            if (i % 2) {
                members.slot("k" + std::to_string(i / 2)) = -i;
                want["k" + std::to_string(i / 2)] = -i;
            }
        }
        EXPECT_EQ(object.dump(), want.dump()) << count;
    }
}

}  // namespace json_member_slots_test
}  // namespace velorn::core
