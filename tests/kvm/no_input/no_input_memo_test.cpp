// The no-input memo: notices only on a change, recorded reasons only while valid and unchanged.

#include <gtest/gtest.h>

#include "core/src/kvm/no_input/no_input_memo.hpp"

namespace velorn::core::kvm::no_input {
namespace no_input_memo_test {

using namespace std::chrono_literals;

TEST(NoInputMemo, NotifiesOnlyWhenTheReasonChanges) {
    NoInputMemo memo;
    const struct {
        std::optional<std::string> reason;
        bool notify;
    } steps[] = {
        {"wayland", true}, {"wayland", false}, {"locked", true}, {std::nullopt, false}, {"locked", true}, {"locked", false},
    };
    for (const auto& s : steps) EXPECT_EQ(kvm_no_input_notice_changed(memo, 7, s.reason), s.notify) << s.reason.value_or("(none)");
    EXPECT_TRUE(kvm_no_input_notice_changed(memo, 8, "locked"));  // per device
}

TEST(NoInputMemo, RecordedReasonsHoldWhileValidAndUnchanged) {
    NoInputMemo memo;
    const auto t0 = MemoClock::now();
    kvm_no_input_record(memo, 7, "wayland", R"({"inject":false})", t0 + 60s);
    EXPECT_EQ(kvm_no_input_reason(memo, 7, std::nullopt, R"({"inject":false})", t0 + 59s), "wayland");
    EXPECT_EQ(kvm_no_input_reason(memo, 7, std::nullopt, R"({"inject":false})", t0 + 60s), std::nullopt);
    EXPECT_EQ(kvm_no_input_reason(memo, 7, std::nullopt, R"({"inject": false})", t0 + 1s), std::nullopt);  // another record text
    EXPECT_EQ(kvm_no_input_reason(memo, 7, "uinput", R"({"inject":false})", t0 + 1s), "uinput");         // a fresh reason wins
    EXPECT_EQ(kvm_no_input_reason(memo, 8, std::nullopt, R"({"inject":false})", t0), std::nullopt);
}

}  // namespace no_input_memo_test
}  // namespace velorn::core::kvm::no_input
