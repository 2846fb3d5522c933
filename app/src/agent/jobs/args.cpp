#include "app/src/agent/jobs/args.hpp"

#include <charconv>

#include "core/src/base/json_int.hpp"

namespace velorn::app::agent::jobs {

namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> job_arg_str(const nlohmann::json& args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> agent_arg_i64(const nlohmann::json& args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v) return std::nullopt;
    return json_i64(*v);
}

std::optional<std::int64_t> json_i64(const nlohmann::json& given) {
    const auto* v = &given;
    if (v->is_number_integer()) return velorn::json_int64(given);
    if (!v->is_string()) return std::nullopt;
    std::string_view s = v->get_ref<const std::string&>();
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Read as negative so INT64_MIN fits, then turn around.
    std::string text = "-" + std::string(s);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) return value;
    if (value == INT64_MIN) return std::nullopt;
    return -value;
}

}  // namespace velorn::app::agent::jobs
