#include "core/src/link/rtc/stack_log.hpp"

#include <algorithm>
#include <cctype>

namespace velorn::core::link::rtc {

namespace {

bool same_word(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

StackLog stack_log_named(std::optional<std::string_view> name) {
    if (!name) return StackLog::Off;
    if (same_word(*name, "info")) return StackLog::Info;
    if (same_word(*name, "verbose")) return StackLog::Verbose;
    return StackLog::Warnings;
}

}  // namespace velorn::core::link::rtc
