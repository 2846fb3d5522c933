#include "app/src/programs/version_order.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace velorn::app::programs {
namespace {

std::optional<std::array<std::uint64_t, 4>> numeric_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::uint64_t, 4> parts{};
    for (std::size_t n = 0; n < parts.size(); ++n) {
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[n]);
        if (ec != std::errc()) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) return parts;
        if (text.front() != '.') return std::nullopt;
        text.remove_prefix(1);
    }
    return std::nullopt;
}

}  // namespace

bool program_version_older(std::string_view candidate, std::string_view installed) {
    const auto a = numeric_version(candidate);
    const auto b = numeric_version(installed);
    return a && b && *a < *b;
}

}  // namespace velorn::app::programs
