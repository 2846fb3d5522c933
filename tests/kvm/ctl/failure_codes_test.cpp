#include "core/src/kvm/ctl/failure_codes.hpp"

#include <gtest/gtest.h>

namespace velorn::core::kvm::ctl {
namespace failure_codes_test {

TEST(KvmFailureCodes, ShownCodesAndRepair) {
    struct Case {
        const char* code;
        std::optional<std::string> detail;
        std::optional<ShownFailure> shown;
    } cases[] = {
        {"key_changed", std::nullopt, ShownFailure{"key_changed", true}},
        {"bad_frame", std::nullopt, ShownFailure{"bad_frame", true}},
        {"busy", std::nullopt, ShownFailure{"busy", false}},
        {"key_changed", "wayland_remote_failed", ShownFailure{"wayland_remote_failed", false}},
        {"daily_cap", std::nullopt, ShownFailure{"relay_daily_cap", false}},
        {"relay_timeout", std::nullopt, ShownFailure{"relay_failed", false}},
        {"ws_closed", std::nullopt, ShownFailure{"relay_failed", false}},
        {"closed", std::nullopt, ShownFailure{"relay_failed", false}},
        {"frame_too_large", std::nullopt, ShownFailure{"relay_frame_too_large", false}},
        {"user", std::nullopt, std::nullopt},
        {"Busy", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kvm_failure_code(c.code, c.detail), c.shown) << c.code;
}

}  // namespace failure_codes_test
}  // namespace velorn::core::kvm::ctl
