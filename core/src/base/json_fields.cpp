#include "core/src/base/json_fields.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace velorn {
namespace {

using nlohmann::json;

std::string escape(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

// How an offending value is named in a message.
std::string integer_text(const json& v) {
    return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                  : std::to_string(v.get<std::int64_t>());
}

// None when the value fits the field; else the message.
std::optional<std::string> check(const json& v, const JsonField& field) {
    switch (field.type) {
        case FieldType::OptStr:
            if (v.is_null()) return std::nullopt;
            [[fallthrough]];
        case FieldType::Str:
            if (!v.is_string()) return "invalid type: " + json_found(v) + ", expected a string";
            return std::nullopt;
        case FieldType::I64:
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return "invalid value: integer `" + integer_text(v) + "`, expected i64";
            if (!v.is_number_integer()) return "invalid type: " + json_found(v) + ", expected i64";
            return std::nullopt;
        case FieldType::OptU16:
            if (v.is_null()) return std::nullopt;
            if (!v.is_number_integer()) return "invalid type: " + json_found(v) + ", expected u16";
            if ((v.is_number_unsigned() && v.get<std::uint64_t>() > 65535) ||
                (!v.is_number_unsigned() && (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535)))
                return "invalid value: integer `" + integer_text(v) + "`, expected u16";
            return std::nullopt;
        case FieldType::Enum: {
            if (!v.is_string()) return "invalid type: " + json_found(v) + ", expected a string";
            const auto& name = v.get_ref<const std::string&>();
            for (auto n : field.names)
                if (n == name) return std::nullopt;
            std::string names;
            for (auto n : field.names) names += (names.empty() ? "`" : ", `") + std::string(n) + "`";
            return "unknown variant `" + name + "`, expected one of " + names;
        }
        case FieldType::Any:
            return std::nullopt;
    }
    return std::nullopt;
}

bool optional_type(FieldType t) { return t == FieldType::OptStr || t == FieldType::OptU16; }

}  // namespace

std::string json_found(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: {
            std::string n = fmt::format("{}", v.get<double>());
            if (n.find_first_of(".eEn") == std::string::npos) n += ".0";  // 7 -> 7.0; inf and nan stay
            return fmt::format("floating point `{}`", n);
        }
        case json::value_t::string:
            return fmt::format("string \"{}\"", escape(v.get<std::string>()));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// The fields' values in declaration order (null for an absent optional field), or the message.
std::variant<std::vector<json>, std::string> read_json_fields(const json& payload, std::string_view record,
                                                              std::span<const JsonField> fields) {
    std::vector<json> values(fields.size());
    if (payload.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != it.key()) continue;
                if (auto problem = check(*it, fields[i])) return *problem;
                values[i] = *it;
                seen[i] = true;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && !optional_type(fields[i].type))
                return fmt::format("missing field `{}`", fields[i].key);
        return values;
    }
    if (payload.is_array()) {
        const std::size_t n = payload.size();
        if (n < fields.size())
            return fmt::format("invalid length {}, expected struct {} with {} element{}", n, record,
                               fields.size(), fields.size() == 1 ? "" : "s");
        if (n > fields.size()) return fmt::format("invalid length {}, expected fewer elements in array", n);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto problem = check(payload[i], fields[i])) return *problem;
            values[i] = payload[i];
        }
        return values;
    }
    return fmt::format("invalid type: {}, expected struct {}", json_found(payload), record);
}

std::vector<std::string> json_member_strings(const nlohmann::ordered_json& value, std::string_view list,
                                             std::string_view member) {
    std::vector<std::string> out;
    if (!value.is_object()) return out;
    const auto l = value.find(list);
    if (l == value.end() || !l->is_array()) return out;
    for (const auto& e : *l)
        if (e.is_object())
            if (auto m = e.find(member); m != e.end() && m->is_string()) out.push_back(m->get<std::string>());
    return out;
}

}  // namespace velorn
