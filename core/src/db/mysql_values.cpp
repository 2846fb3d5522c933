#include "core/src/db/mysql_values.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/src/base/utf8.hpp"

namespace velorn::core::db {

std::string mysql_decimal_text(std::string_view sent) {
    std::string_view s = sent;
    std::string sign;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        if (s.front() == '-') sign = "-";
        s.remove_prefix(1);
    }
    const auto point = s.find('.');
    if (point == std::string_view::npos) return std::string(sent);
    const std::string_view whole = s.substr(0, point);
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::string(sent);
    const std::string_view frac = s.substr(point + 1);
    const auto first = frac.find_first_not_of('0');
    if (first == std::string_view::npos || first <= 5) return std::string(sent);
    std::string out = sign;
    out += frac[first];
    const std::string_view rest = frac.substr(first + 1);
    if (!rest.empty()) {
        out += '.';
        out += rest;
    }
    out += fmt::format("E-{}", first + 1);
    return out;
}

namespace {

// `v` in decimal, zero-padded to at least `width` digits.
void put_padded(std::string& out, unsigned long v, std::size_t width) {
    char buf[24];
    const auto n = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    if (n < width) out.append(width - n, '0');
    out.append(buf, n);
}

// "a<sep>b<sep>c", `a` padded to `first_width` digits, the others to two.
std::string three_fields(unsigned a, unsigned b, unsigned c, std::size_t first_width, char sep) {
    std::string out;
    out.reserve(16);
    put_padded(out, a, first_width);
    out += sep;
    put_padded(out, b, 2);
    out += sep;
    put_padded(out, c, 2);
    return out;
}

}  // namespace

std::string mysql_date_text(unsigned year, unsigned month, unsigned day) {
    return three_fields(year, month, day, 4, '-');
}

std::string mysql_time_text(unsigned hour, unsigned minute, unsigned second, unsigned long micros) {
    std::string out = three_fields(hour, minute, second, 2, ':');
    if (micros == 0) return out;
    out += '.';
    if (micros % 1000 == 0)
        put_padded(out, micros / 1000, 3);
    else
        put_padded(out, micros, 6);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = 1;
        if (utf8_scalar_at(bytes, i, len) == k_not_scalar) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::uint64_t mysql_bit_value(std::string_view bytes) {
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace velorn::core::db
