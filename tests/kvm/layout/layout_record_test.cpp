// The layout record file, the size limit, equality and the load's plan, with the unpublished edit
// that a newer server layout must neither replace nor be written over.

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "core/src/kvm/layout/layout_record.hpp"
#include "tests/support/pipe_wait.hpp"

namespace layout_record_test {
namespace {

using namespace velorn;
using namespace velorn::core::kvm::layout;
using nlohmann::json;

class LayoutFile : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void put(const std::string& text) { std::ofstream(dir / k_layout_file, std::ios::binary) << text; }
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("kvm-layout-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(LayoutFile, ARecordSurvivesItsFileInKeyOrder) {
    LayoutRecord r{11, 5, json{{"devices", {{"11", json::array()}}}}, false, false, 1'700'000'000'123, 4};
    ASSERT_TRUE(kvm_layout_store_write(dir, r));
    auto back = kvm_layout_store_read(dir, 11);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 5);
    EXPECT_EQ(back->layout, r.layout);
    EXPECT_EQ(back->base_version, 4);
    std::ifstream in(dir / k_layout_file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_LT(text.find("\"deviceId\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"seeded\""), text.find("\"updatedAt\""));
    EXPECT_NE(text.find("\n  \"layout\""), std::string::npos);
}

// A layout within the size bound reads back whatever its shape: pretty-printed, one nesting hundreds
// deep indents each of its thousands of values by a kilobyte, past what a read takes.
TEST_F(LayoutFile, ANestedLayoutWithinTheBoundReadsBack) {
    json deep = json::array();
    for (int i = 0; i < 7000; ++i) deep.push_back(0);
    for (int i = 0; i < 500; ++i) deep = json::array({deep});
    const json layout{{"devices", {{"11", json::object()}}}, {"notes", deep}};
    ASSERT_TRUE(kvm_layout_check_size(nlohmann::ordered_json(layout)));
    LayoutRecord r{11, 5, layout, true, false, 1'700'000'000'123, std::nullopt};
    ASSERT_TRUE(kvm_layout_store_write(dir, r));
    auto back = kvm_layout_store_read(dir, 11);
    ASSERT_TRUE(back) << "the record written does not read";
    EXPECT_EQ(back->layout, r.layout);
}

TEST_F(LayoutFile, UnreadableOrForeignFilesCountAsNoRecord) {
    const std::vector<std::string> files{
        "{",
        R"({"deviceId":11,"version":1,"version":2})",
        R"({"deviceId":11,"version":1.5})",
        R"({"deviceId":11,"version":9223372036854775808})",
        R"({"deviceId":11,"published":"yes"})",
        R"({"deviceId":12,"version":1})",
        R"([1,2])",
    };
    for (const auto& f : files) {
        put(f);
        EXPECT_FALSE(kvm_layout_store_read(dir, 11)) << f;
    }
    put(R"({"version":3,"extra":[1],"deviceId":11})");
    auto r = kvm_layout_store_read(dir, 11);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 3);
    EXPECT_FALSE(r->published);
    EXPECT_TRUE(r->layout.is_null());
    std::filesystem::remove(dir / k_layout_file);
    EXPECT_FALSE(kvm_layout_store_read(dir, 11));
}

// What another program puts under the record's name is not waited on or read without end: a pipe is
// not opened, and a file past the bound is no record.
TEST_F(LayoutFile, APipeOrAnOversizedFileIsNoRecord) {
    ASSERT_EQ(::mkfifo((dir / k_layout_file).c_str(), 0600), 0);
    std::optional<LayoutRecord> read;
    EXPECT_TRUE(test::ends_without_a_writer(dir / k_layout_file, [&] { read = kvm_layout_store_read(dir, 11); }));
    EXPECT_FALSE(read);
    std::filesystem::remove(dir / k_layout_file);

    const std::string record = R"({"deviceId":11,"version":3,"layout":")";
    put(record + std::string(k_layout_file_max_bytes - record.size() - 2, 'x') + "\"}");
    EXPECT_TRUE(kvm_layout_store_read(dir, 11)) << "a file of the bound is read";
    put(record + std::string(k_layout_file_max_bytes - record.size() - 1, 'x') + "\"}");
    EXPECT_FALSE(kvm_layout_store_read(dir, 11));
}

TEST(LayoutRecord, SizeLimitIsCountedOnCompactJson) {
    // {"devices":{},"pad":"..."} of exactly 16,384 bytes, then one more.
    const std::size_t overhead = json{{"devices", json::object()}, {"pad", ""}}.dump().size();
    json at{{"devices", json::object()}, {"pad", std::string(k_layout_max_bytes - overhead, 'x')}};
    ASSERT_EQ(at.dump().size(), k_layout_max_bytes);
    EXPECT_TRUE(kvm_layout_check_size(at));
    at["pad"] = at["pad"].get<std::string>() + "x";
    EXPECT_EQ(kvm_layout_check_size(at).error().code, "layout_too_large");
}

TEST(LayoutRecord, EqualityIgnoresKeyOrderButNotNumberKinds) {
    EXPECT_TRUE(kvm_layout_equal(json::parse(R"({"a":1,"b":[1,{"c":2}]})"), json::parse(R"({"b":[1,{"c":2}],"a":1})")));
    EXPECT_FALSE(kvm_layout_equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})")));
    EXPECT_FALSE(kvm_layout_equal(json::parse("[1,2]"), json::parse("[2,1]")));
}

TEST(LayoutRecord, ServerAnswers) {
    EXPECT_EQ(kvm_layout_server_state(fail("not_found")).state, ServerLayout::State::Absent);
    EXPECT_EQ(kvm_layout_server_state(fail("server_unavailable")).state, ServerLayout::State::Absent);
    EXPECT_EQ(kvm_layout_server_state(fail("timeout")).state, ServerLayout::State::Failed);
    auto found = kvm_layout_server_state(json{{"version", 1.5}, {"layout", {{"devices", json::object()}}}});
    EXPECT_EQ(found.state, ServerLayout::State::Found);
    EXPECT_EQ(found.version, 0);
    EXPECT_FALSE(kvm_layout_has_devices(found.layout));
}

TEST(LayoutRecord, ThePlanOfALoad) {
    const json with = {{"devices", {{"11", json::array()}}}};
    const json without = {{"devices", json::object()}};
    auto local = [](std::int64_t v, const json& layout, bool published, bool seeded,
                    std::optional<std::int64_t> base = std::nullopt) {
        return std::optional<LayoutRecord>(LayoutRecord{11, v, layout, published, seeded, 0, base});
    };
    auto found = [](std::int64_t v, const json& layout) { return ServerLayout{ServerLayout::State::Found, layout, v}; };
    const ServerLayout absent{ServerLayout::State::Absent, nullptr, 0};
    const ServerLayout failed{ServerLayout::State::Failed, nullptr, 0};
    struct Case {
        const char* name;
        std::optional<LayoutRecord> local;
        ServerLayout server;
        LayoutPlan plan;
    };
    const std::vector<Case> cases{
        {"no record, server with devices", std::nullopt, found(4, with), LayoutPlan::AdoptServer},
        {"no record, server empty", std::nullopt, found(2, without), LayoutPlan::SeedFromAccount},
        {"no record, absent", std::nullopt, absent, LayoutPlan::SeedFromAccount},
        {"seeded, absent", local(7, without, false, true), absent, LayoutPlan::SeedFromAccount},
        {"published, absent", local(7, with, true, false), absent, LayoutPlan::KeepLocal},
        {"any, failed", local(7, with, true, false), failed, LayoutPlan::KeepLocal},
        {"published 5, server 5 equal", local(5, with, true, false), found(5, with), LayoutPlan::KeepLocal},
        {"published 5, server 6", local(5, with, true, false), found(6, with), LayoutPlan::AdoptServer},
        {"published 6 with devices, server 3 empty", local(6, with, true, false), found(3, without), LayoutPlan::UploadLocal},
        {"published 6 empty, server 3 empty", local(6, without, true, false), found(3, without), LayoutPlan::AdoptServer},
        {"seeded unpublished, server found", local(7, without, false, true), found(2, without), LayoutPlan::UploadLocal},
        // An edit made offline on top of version 4 (stored as 5).
        {"edit on 4, server still 4", local(5, with, false, false, 4), found(4, with), LayoutPlan::UploadLocal},
        {"edit on 4, server moved to 6", local(5, with, false, false, 4), found(6, with), LayoutPlan::Conflict},
        {"edit on 4, server 5 by another device", local(5, with, false, false, 4), found(5, with), LayoutPlan::Conflict},
        {"edit of an older file, server moved", local(5, with, false, false), found(5, with), LayoutPlan::Conflict},
        {"edit on 4, server empty at 9", local(5, with, false, false, 4), found(9, without), LayoutPlan::UploadLocal},
    };
    for (const auto& c : cases) EXPECT_EQ(kvm_layout_plan(c.local, c.server), c.plan) << c.name;
}

}  // namespace
}  // namespace layout_record_test
