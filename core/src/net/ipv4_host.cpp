#include "core/src/net/ipv4_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velorn::core::net {
namespace {

constexpr std::uint64_t k_past_32_bits = 0x1'0000'0001ull;

// One part as a number, or nullopt when it is not one (empty, bad digit). Values above 32 bits are
// held at 2^32 + 1: still a number, never an address part.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = std::min<std::uint64_t>(value * base + digit, k_past_32_bits);
    }
    return value;  // "0x" alone is 0
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(const std::vector<std::string_view>& parts) {
    std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    return ipv4_part(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

}  // namespace

Result<std::optional<std::string>> ipv4_host(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing dot is allowed
    if (!ends_in_number(parts)) return std::optional<std::string>();
    if (parts.size() > 4) return fail("invalid_host", "more than four parts");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_part(part);
        if (!n) return fail("invalid_host", fmt::format("bad part \"{}\"", part));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail("invalid_host", "part above 255");
    }
    const unsigned rest_bytes = static_cast<unsigned>(5 - numbers.size());
    if (numbers.back() >= (1ull << (8 * rest_bytes))) return fail("invalid_host", "last part too large");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::optional<std::string>(fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                                                  (address >> 8) & 255, address & 255));
}

}  // namespace velorn::core::net
