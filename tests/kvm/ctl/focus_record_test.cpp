// The focus record's bytes, what a peer's record must look like to be read, and the device the media
// follows for each announcement.

#include "core/src/kvm/ctl/focus/record.hpp"

#include <gtest/gtest.h>

namespace velorn::core::kvm::ctl::focus {
namespace focus_record_test {

using Bytes = std::vector<std::uint8_t>;

TEST(KvmFocusRecord, WritesTheIdLittleEndianThenTheMode) {
    EXPECT_EQ(kvm_focus_record({0x0102030405060708, 2}),
              (link::frame::LinkRecord{0x87, {8, 7, 6, 5, 4, 3, 2, 1, 2}}));
    const auto negative = kvm_focus_record({-2, 1});
    EXPECT_EQ(negative.payload, (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}));
    EXPECT_EQ(kvm_focus_read(negative), (KvmFocus{-2, 1}));
}

TEST(KvmFocusRecord, ReadsOnlyWellFormedRecords) {
    struct Case {
        link::frame::LinkRecord record;
        std::optional<KvmFocus> expect;
    };
    const std::vector<Case> cases = {
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 0, 0}}, KvmFocus{7, 0}},
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 0, 1}}, KvmFocus{7, 1}},
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 0, 2}}, KvmFocus{7, 2}},
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 0, 3}}, std::nullopt},     // unknown mode
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 0, 0xFF}}, std::nullopt},  // unknown mode
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 1}}, std::nullopt},        // truncated
        {{0x87, {7, 0, 0, 0, 0, 0, 0, 0, 1, 0}}, std::nullopt},  // trailing byte
        {{0x87, {}}, std::nullopt},
        {{0x86, {7, 0, 0, 0, 0, 0, 0, 0, 1}}, std::nullopt},     // another kind
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(kvm_focus_read(cases[i].record), cases[i].expect) << i;
}

TEST(KvmFocusRecord, TheMediaFollowsOnlyAPeerDriven) {
    struct Case {
        std::optional<std::int64_t> self;
        KvmFocus focus;
        std::optional<std::int64_t> expect;
    };
    const std::vector<Case> cases = {
        {1, {2, 1}, 2},
        {1, {2, 2}, 2},
        {1, {2, 0}, std::nullopt},
        {1, {1, 0}, std::nullopt},
        {1, {1, 1}, std::nullopt},  // this computer's own id is never a focus
        {std::nullopt, {2, 1}, 2},
        {std::nullopt, {2, 0}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(kvm_focus_media_target(cases[i].self, cases[i].focus), cases[i].expect) << i;
}

}  // namespace focus_record_test
}  // namespace velorn::core::kvm::ctl::focus
