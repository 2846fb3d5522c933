#include "app/src/transfer/json_args.hpp"

namespace velorn::app::transfer {

const nlohmann::json* JsonArgs::find(const char* key) const {
    if (!m_args.is_object()) return nullptr;
    auto it = m_args.find(key);
    return it == m_args.end() ? nullptr : &*it;
}

Result<std::string> JsonArgs::text(const char* key) const {
    const auto* v = find(key);
    if (!v) return fail(bad(key, "missing required key"));
    if (!v->is_string()) return fail(bad(key, "expected a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> JsonArgs::opt_text(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(bad(key, "expected a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> JsonArgs::boolean(const char* key) const {
    const auto* v = find(key);
    if (!v) return fail(bad(key, "missing required key"));
    if (!v->is_boolean()) return fail(bad(key, "expected a boolean"));
    return v->get<bool>();
}

Result<std::optional<std::uint64_t>> JsonArgs::opt_u64(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
        return fail(bad(key, "expected an unsigned integer"));
    }
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::optional<std::int64_t>> JsonArgs::opt_i64(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(bad(key, "integer out of range"));
    }
    if (!v->is_number_integer()) return fail(bad(key, "expected an integer"));
    return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::vector<std::string>> JsonArgs::texts(const char* key) const {
    const auto* v = find(key);
    if (!v) return fail(bad(key, "missing required key"));
    if (!v->is_array()) return fail(bad(key, "expected an array"));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return fail(bad(key, "expected an array of strings"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<HeaderPairs> JsonArgs::read_pairs(std::string_view command, const char* key, const nlohmann::json& v) {
    if (!v.is_array()) return fail(argument_error(command, key, "expected an array"));
    HeaderPairs out;
    for (const auto& e : v) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
            return fail(argument_error(command, key, "expected [name, value] string pairs"));
        }
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return out;
}

Result<HeaderPairs> JsonArgs::pairs(const char* key) const {
    const auto* v = find(key);
    if (!v) return HeaderPairs{};
    return read_pairs(m_command, key, *v);
}

Result<nlohmann::json> JsonArgs::object(const char* key) const {
    const auto* v = find(key);
    if (!v) return fail(bad(key, "missing required key"));
    if (!v->is_object()) return fail(bad(key, "expected an object"));
    return *v;
}

std::optional<nlohmann::json> JsonArgs::any(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

}  // namespace velorn::app::transfer
