#include "core/src/base/json_int.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace velorn {
namespace {

template <class Json>
std::optional<std::int64_t> int64_in_range(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> json_int64(const nlohmann::json& v) { return int64_in_range(v); }
std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& v) { return int64_in_range(v); }

}  // namespace velorn
