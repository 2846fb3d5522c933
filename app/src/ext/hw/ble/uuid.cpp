#include <algorithm>
#include <charconv>

#include "app/src/ext/hw/ble.hpp"

namespace velorn::app::ext {
namespace {

constexpr BleUuid k_base = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

BleUuid short_uuid(std::uint32_t v) {
    BleUuid u = k_base;
    for (int i = 0; i < 4; ++i) u[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return u;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits of at most `max` value, one leading '+' allowed.
std::optional<std::uint32_t> short_hex(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

std::optional<BleUuid> digits32(std::string_view s) {
    if (s.size() != 32) return std::nullopt;
    BleUuid u{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
}

}  // namespace

std::string ble_uuid_text(const BleUuid& u) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += k_hex[u[i] >> 4];
        s += k_hex[u[i] & 15];
    }
    return s;
}

std::optional<BleUuid> ble_parse_uuid_text(std::string_view s) {
    if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() == 32) return digits32(s);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::string plain;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) plain += s[i];
    return digits32(plain);
}

std::optional<BleUuid> ble_parse_uuid(const nlohmann::ordered_json& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
        const auto n = v.get<std::uint64_t>();
        if (n > 0xFFFFFFFFull) return std::nullopt;
        return short_uuid(static_cast<std::uint32_t>(n));
    }
    if (!v.is_string()) return std::nullopt;
    std::string s = v.get<std::string>();
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
    while (s.starts_with("0x")) s.erase(0, 2);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A short value: 1 to 4 digits, a leading '+' not counted.
    const std::size_t digits = s.size() - (s.starts_with('+') ? 1 : 0);
    if (digits >= 1 && digits <= 4) {
        if (auto n = short_hex(s)) return short_uuid(*n);
        return std::nullopt;
    }
    if (s.size() == 8) {
        if (auto n = short_hex(s)) return short_uuid(*n);
        return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    return ble_parse_uuid_text(s);
}

std::vector<BleUuid> ble_uuid_list(const nlohmann::ordered_json* v) {
    std::vector<BleUuid> out;
    if (!v || !v->is_array()) return out;
    std::size_t seen = 0;
    for (const auto& item : *v) {
        if (seen++ == 64) break;
        if (auto u = ble_parse_uuid(item)) out.push_back(*u);
    }
    return out;
}

BleRequest ble_read_request(const nlohmann::ordered_json& request) {
    BleRequest r;
    auto member = [](const nlohmann::ordered_json& o, const char* k) -> const nlohmann::ordered_json* {
        if (!o.is_object()) return nullptr;
        auto it = o.find(k);
        return it == o.end() ? nullptr : &*it;
    };
    std::vector<BleUuid> all;
    if (const auto* filters = member(request, "filters"); filters && filters->is_array())
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            if (r.filters.size() == 32) break;
            BleFilter bf;
            bf.services = ble_uuid_list(member(f, "services"));
            if (const auto* n = member(f, "name"); n && n->is_string()) bf.name = n->get<std::string>();
            if (const auto* n = member(f, "namePrefix"); n && n->is_string()) bf.name_prefix = n->get<std::string>();
            all.insert(all.end(), bf.services.begin(), bf.services.end());
            r.filters.push_back(std::move(bf));
        }
    const auto optional = ble_uuid_list(member(request, "optionalServices"));
    all.insert(all.end(), optional.begin(), optional.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (!all.empty()) r.allowed = std::move(all);
    return r;
}

bool ble_filters_match(const BleRequest& r, const std::optional<std::string>& name, const std::vector<BleUuid>& services) {
    if (r.filters.empty()) return true;
    for (const auto& f : r.filters) {
        const bool has_all = std::all_of(f.services.begin(), f.services.end(), [&](const BleUuid& u) {
            return std::find(services.begin(), services.end(), u) != services.end();
        });
        if (!has_all) continue;
        if (name) {
            if (f.name && *f.name != *name) continue;
            if (f.name_prefix && !name->starts_with(*f.name_prefix)) continue;
        } else if (f.name || f.name_prefix) {
            continue;
        }
        return true;
    }
    return false;
}

std::pair<std::string, std::vector<BleUuid>> ble_split_key(const std::string& key) {
    const auto bar = key.find('|');
    std::string id = bar == std::string::npos ? key : key.substr(0, bar);
    const std::string part = bar == std::string::npos ? "*" : key.substr(bar + 1);
    std::vector<BleUuid> out;
    if (part == "*") return {std::move(id), out};
    std::size_t start = 0;
    for (;;) {
        const auto comma = part.find(',', start);
        const auto piece = std::string_view(part).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (auto u = ble_parse_uuid_text(piece)) out.push_back(*u);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {std::move(id), out};
}

}  // namespace velorn::app::ext
