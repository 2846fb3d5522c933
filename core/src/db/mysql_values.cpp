#include "core/src/db/mysql_values.hpp"

#include <fmt/format.h>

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

std::string mysql_date_text(unsigned year, unsigned month, unsigned day) {
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string mysql_time_text(unsigned hour, unsigned minute, unsigned second, unsigned long micros) {
    std::string out = fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    if (micros == 0) return out;
    if (micros % 1000 == 0) return out + fmt::format(".{:03}", micros / 1000);
    return out + fmt::format(".{:06}", micros);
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
