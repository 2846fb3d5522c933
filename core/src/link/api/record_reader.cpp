#include "core/src/link/api/record_reader.hpp"

#include <fmt/format.h>

#include "core/src/base/json_int.hpp"

namespace velorn::core::link::api {

Result<> read_record(const nlohmann::json& value, const std::vector<FieldSpec>& fields) {
    auto read_one = [](const FieldSpec& f, const nlohmann::json& v) -> Result<> {
        if (v.is_null() && f.presence == Presence::Optional) return {};
        auto r = f.read(v);
        if (!r) return fail("invalid_record", fmt::format("field `{}`: {}", f.name, r.error().detail));
        return {};
    };
    if (value.is_object()) {
        for (const FieldSpec& f : fields) {
            auto it = value.find(std::string(f.name));
            if (it == value.end()) {
                if (f.presence == Presence::Required) return fail("invalid_record", fmt::format("missing field `{}`", f.name));
                continue;
            }
            VL_TRY(read_one(f, *it));
        }
        return {};
    }
    if (value.is_array()) {
        if (value.size() > fields.size())
            return fail("invalid_record", fmt::format("array of {} values, at most {} expected", value.size(), fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const FieldSpec& f = fields[i];
            if (i >= value.size()) {
                // Only members with a default may be left off the end.
                if (f.presence == Presence::Required) return fail("invalid_record", fmt::format("missing field `{}`", f.name));
                continue;
            }
            VL_TRY(read_one(f, value[i]));
        }
        return {};
    }
    return fail("invalid_record", fmt::format("invalid type: {}, expected an object or an array", value.type_name()));
}

Result<std::string> json_string(const nlohmann::json& v) {
    if (!v.is_string()) return fail("type", fmt::format("{}, expected a string", v.type_name()));
    return v.get<std::string>();
}

Result<std::int64_t> json_i64(const nlohmann::json& v) {
    if (auto n = json_int64(v)) return *n;
    if (v.is_number_unsigned()) return fail("type", "integer out of range");
    return fail("type", fmt::format("{}, expected an integer", v.is_number_float() ? "fraction" : v.type_name()));
}

Result<std::uint64_t> json_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return fail("type", "negative integer, expected a non-negative one");
        return static_cast<std::uint64_t>(i);
    }
    return fail("type", fmt::format("{}, expected a non-negative integer", v.is_number_float() ? "fraction" : v.type_name()));
}

Result<bool> json_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return fail("type", fmt::format("{}, expected a boolean", v.type_name()));
    return v.get<bool>();
}

Result<std::vector<std::string>> json_string_list(const nlohmann::json& v) {
    if (!v.is_array()) return fail("type", fmt::format("{}, expected an array of strings", v.type_name()));
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) return fail("type", "an array member is not a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace velorn::core::link::api
