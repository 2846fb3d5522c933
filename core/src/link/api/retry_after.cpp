#include "core/src/link/api/retry_after.hpp"

#include <algorithm>
#include <charconv>

namespace velorn::core::link::api {

std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> header_value) {
    if (!header_value) return std::nullopt;
    std::string_view v = *header_value;
    const bool printable = std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7f);
    });
    if (!printable) return std::nullopt;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return secs;
}

}  // namespace velorn::core::link::api
