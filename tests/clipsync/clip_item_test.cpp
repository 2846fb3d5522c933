#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/clipsync/item.hpp"

namespace velorn::core::clipsync {
namespace clip_item_test {

TEST(ClipItemRecord, MinimalObjectWritesAllTwelveKeys) {
    auto item = clip_item_read(R"(  {"kind":"text","deviceId":-3,"id":42} )");
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->id, 42);
    EXPECT_EQ(item->device_id, -3);
    EXPECT_FALSE(item->text);
    EXPECT_FALSE(item->blocks);
    EXPECT_EQ(clip_item_write(*item),
              R"({"id":42,"deviceId":-3,"deviceName":null,"kind":"text","mime":null,"fileName":null,"size":null,)"
              R"("hash":null,"createdAt":null,"text":null,"textTruncated":null,"blocks":null})");
}

TEST(ClipItemRecord, HostileAndOddInputs) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    const Case cases[] = {
        {R"({"id":1,"deviceId":2})", "missing field `kind`"},
        {R"({"deviceId":2})", "missing field `id`"},
        {R"({"id":1,"deviceId":2,"kind":"text","id":1})", "duplicate_key"},
        {R"({"id":1,"deviceId":2,"kind":"text","x":{"deep":[1,{"a":2}]}})", ""},
        {R"({"id":1,"deviceId":2,"kind":"text","size":12.5})", "invalid_record"},
        {R"({"id":1,"deviceId":2,"kind":"text","size":1e3})", "invalid_record"},
        {R"({"id":"1","deviceId":2,"kind":"text"})", "invalid_record"},
        {R"({"id":9223372036854775808,"deviceId":2,"kind":"text"})", "invalid_record"},
        {R"({"id":1,"deviceId":2,"kind":7})", "invalid_record"},
        {R"({"id":1,"deviceId":2,"kind":"text","blocks":["a",1]})", "invalid_record"},
        {R"({"id":1,"deviceId":2,"kind":"text","textTruncated":"yes"})", "invalid_record"},
        {R"({"id":1,"deviceId":2,"kind":"text"} x)", "invalid_json"},
        {R"([1,2,"text"])", "struct ClipItem with 12 elements"},
        {R"("text")", "invalid_record"},
        {"<html><body>502 Bad Gateway</body></html>", "invalid_json"},
        {"", "invalid_json"},
    };
    for (const auto& c : cases) {
        auto got = clip_item_read(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.text << ": " << got.error().text();
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.text << ": " << got.error().text();
        }
    }
}

TEST(ClipItemRecord, NullsEmptyListsAndNegatives) {
    auto item = clip_item_read(R"({"id":1,"deviceId":2,"kind":"image","size":null,"textTruncated":null,"blocks":[]})");
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_FALSE(item->size);
    EXPECT_FALSE(item->text_truncated);
    ASSERT_TRUE(item->blocks);
    EXPECT_TRUE(item->blocks->empty());
    EXPECT_NE(clip_item_write(*item).find(R"("blocks":[])"), std::string::npos);
    auto negative = clip_item_read(R"({"id":1,"deviceId":2,"kind":"file","size":-1})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->size, -1);
}

TEST(ClipItemRecord, ArrayFormReadsLikeTheObjectAndRoundTrips) {
    ClipItem full{7, 8, "laptop", "image", "image/png", "pano.png", 12, std::string(64, 'a'), "2026-01-01", "ş\"\n",
                  true, std::vector<std::string>{"b1", "b2"}};
    const std::string written = clip_item_write(full);
    auto again = clip_item_read(written);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, full);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    const auto object = nlohmann::ordered_json::parse(written);
    for (const auto& value : object) array.push_back(value);
    auto from_array = clip_item_read(array.dump());
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(*from_array, full);
}

}  // namespace clip_item_test
}  // namespace velorn::core::clipsync
