// Why a peer connection failed, from its transports' states; and the stack log level a developer names.

#include <gtest/gtest.h>

#include "core/src/link/rtc/connection_failure.hpp"
#include "core/src/link/rtc/stack_log.hpp"

namespace connection_failure_test {

namespace lr = velorn::core::link::rtc;

TEST(ConnectionFailure, TheFailedLayerNamesTheCause) {
    struct Case {
        const char* what;
        lr::TransportStates states;
        const char* code;
        const char* detail;
    };
    const Case cases[] = {
        {"no pair ever answered", {.ice_failed = true}, "ice_failed", "no candidate pair works"},
        // The checks once succeeded, and later every pair went silent: still ICE, not DTLS.
        {"the pairs stopped answering during the handshake", {.ice_failed = true, .ice_was_connected = true},
         "ice_failed", "the candidate pairs stopped answering"},
        {"the pairs stopped answering on a connection that was up",
         {.ice_failed = true, .ice_was_connected = true, .was_connected = true}, "ice_failed",
         "the candidate pairs stopped answering"},
        {"the handshake failed over a working pair", {.dtls_failed = true, .ice_was_connected = true},
         "dtls_failed", "DTLS handshake failed"},
        {"DTLS failed on a connection that was up",
         {.dtls_failed = true, .ice_was_connected = true, .was_connected = true}, "dtls_failed",
         "DTLS connection failed"},
        {"both layers failed: DTLS's own failure is the cause",
         {.ice_failed = true, .dtls_failed = true, .ice_was_connected = true}, "dtls_failed",
         "DTLS handshake failed"},
        {"neither layer failed", {.ice_was_connected = true}, "rtc_failed",
         "the connection failed without a failed transport"},
    };
    for (const auto& c : cases) {
        const auto error = lr::connection_failure(c.states);
        EXPECT_EQ(error.code, c.code) << c.what;
        EXPECT_EQ(error.detail, c.detail) << c.what;
    }
}

TEST(StackLogNamed, UnsetIsOffAndAnyOtherValueAtLeastWarns) {
    struct Case {
        std::optional<std::string_view> name;
        lr::StackLog level;
    };
    const Case cases[] = {
        {std::nullopt, lr::StackLog::Off},       {"", lr::StackLog::Warnings},
        {"1", lr::StackLog::Warnings},           {"warning", lr::StackLog::Warnings},
        {"info", lr::StackLog::Info},            {"verbose", lr::StackLog::Verbose},
        {"INFO", lr::StackLog::Info},            {"informative", lr::StackLog::Warnings},
    };
    for (const auto& c : cases) EXPECT_EQ(lr::stack_log_named(c.name), c.level) << c.name.value_or("(unset)");
}

}  // namespace connection_failure_test
