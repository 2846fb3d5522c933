#include "core/src/sync/record_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/src/base/json_int.hpp"

namespace velorn::core::sync::rec {
namespace {

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
    return fail("invalid_record", fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

}  // namespace

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::int64_t> as_i64(const Json& v) {
    if (auto n = json_int64(v)) return *n;
    if (v.is_number_unsigned())
        return fail("invalid_record", fmt::format("invalid value: integer `{}`, expected i64", v.get<std::uint64_t>()));
    return invalid_type(v, "i64");
}

Result<std::uint32_t> as_u32(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max()) {
            return fail("invalid_record", fmt::format("invalid value: integer `{}`, expected u32", u));
        }
        return static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) {
        return fail("invalid_record", fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
    }
    return invalid_type(v, "u32");
}

Result<bool> as_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(v, "a boolean");
}

Result<std::string> as_string(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return invalid_type(v, "a string");
}

Result<> read_record(const Json& v, const RecordShape& shape, std::span<const Field> fields) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != key) continue;
                if (seen[i]) return fail("invalid_record", fmt::format("duplicate field `{}`", key));
                seen[i] = true;
                if (auto ok = fields[i].read(value); !ok) return ok;
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (seen[i]) continue;
            if (fields[i].presence == Presence::Required) {
                return fail("invalid_record", fmt::format("missing field `{}`", fields[i].key));
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].on_missing) fields[i].on_missing();
        }
        return {};
    }
    if (v.is_array() && shape.allow_array) {
        if (v.size() < shape.min_array_values || v.size() > fields.size()) {
            return fail("invalid_record", fmt::format("invalid length {}, expected struct {} with {} elements",
                                                      v.size(), shape.name, fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                if (auto ok = fields[i].read(v[i]); !ok) return ok;
            } else if (fields[i].on_missing) {
                fields[i].on_missing();
            }
        }
        return {};
    }
    return invalid_type(v, fmt::format("struct {}", shape.name));
}

}  // namespace velorn::core::sync::rec
