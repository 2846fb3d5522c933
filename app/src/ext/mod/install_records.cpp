#include "app/src/ext/mod/install_records.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include "core/src/base/json_int.hpp"
#include "core/src/ext/record_read.hpp"

namespace velorn::app::ext {
namespace {

using ojson = nlohmann::ordered_json;
using core::ext::FieldProblem;
using core::ext::RecordField;
using namespace core::ext;

// A text or integer item of disabledDevices as a device id; anything else is dropped.
std::optional<std::int64_t> device_id_of(const ojson& v) {
    if (v.is_number()) return json_int64(v);
    if (!v.is_string()) return std::nullopt;
    std::string_view s = v.get_ref<const std::string&>();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

FieldProblem read_devices(const ojson& v, std::vector<std::int64_t>& out) {
    out.clear();
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return wrong_type(v, "a sequence");
    for (const auto& item : v)
        if (auto id = device_id_of(item)) out.push_back(*id);
    return std::nullopt;
}

FieldProblem read_notify(const ojson& v, std::optional<std::uint32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) {
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return std::nullopt;
    }
    if (v.is_number_integer())
        return fmt::format("invalid value: integer `{}`, expected u32", v.dump());
    return wrong_type(v, "u32");
}

FieldProblem read_any(const ojson& v, ojson& out) {
    out = v;
    return std::nullopt;
}

FieldProblem read_any_list(const ojson& v, std::vector<ojson>& out) {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    out.assign(v.begin(), v.end());
    return std::nullopt;
}

const std::array<RecordField<ServerInstall>, 19> k_install_fields = {{
    {"id", true, [](const ojson& v, ServerInstall& r) { return read_text_field(v, r.id); }},
    {"version", true, [](const ojson& v, ServerInstall& r) { return read_text_field(v, r.version); }},
    {"enabled", false, [](const ojson& v, ServerInstall& r) { return read_bool_field(v, r.enabled); }},
    {"disabledDevices", false, [](const ojson& v, ServerInstall& r) { return read_devices(v, r.disabled_devices); }},
    {"autoUpdate", false, [](const ojson& v, ServerInstall& r) { return read_opt_text_field(v, r.auto_update); }},
    {"grants", false, [](const ojson& v, ServerInstall& r) { return read_object_field(v, r.grants); }},
    {"cloudRoots", false, [](const ojson& v, ServerInstall& r) { return read_any(v, r.cloud_roots); }},
    {"settings", false, [](const ojson& v, ServerInstall& r) { return read_object_field(v, r.settings); }},
    {"pendingVersion", false, [](const ojson& v, ServerInstall& r) { return read_opt_text_field(v, r.pending_version); }},
    {"blocked", false, [](const ojson& v, ServerInstall& r) { return read_any(v, r.blocked); }},
    {"notifyPerMinute", false, [](const ojson& v, ServerInstall& r) { return read_notify(v, r.notify_per_minute); }},
    {"notifyAskMutedUntil", false,
     [](const ojson& v, ServerInstall& r) { return read_opt_text_field(v, r.notify_ask_muted_until); }},
    {"startOnLaunch", false, [](const ojson& v, ServerInstall& r) { return read_bool_field(v, r.start_on_launch); }},
    {"keepAlive", false, [](const ojson& v, ServerInstall& r) { return read_bool_field(v, r.keep_alive); }},
    {"dependencyStatus", false,
     [](const ojson& v, ServerInstall& r) { return read_opt_text_field(v, r.dependency_status); }},
    {"dependencyIssues", false, [](const ojson& v, ServerInstall& r) { return read_any(v, r.dependency_issues); }},
    {"abandoned", false, [](const ojson& v, ServerInstall& r) { return read_any(v, r.abandoned); }},
    {"contributes", false, [](const ojson& v, ServerInstall& r) { return read_any(v, r.contributes); }},
    {"dependencies", false, [](const ojson& v, ServerInstall& r) { return read_any_list(v, r.dependencies); }},
}};

const std::array<RecordField<CopyInstall>, 9> k_copy_fields = {{
    {"id", true, [](const ojson& v, CopyInstall& r) { return read_text_field(v, r.id); }},
    {"kind", false, [](const ojson& v, CopyInstall& r) { return read_opt_text_field(v, r.kind); }},
    {"privateCopy", false, [](const ojson& v, CopyInstall& r) { return read_bool_field(v, r.private_copy); }},
    {"dataId", false, [](const ojson& v, CopyInstall& r) { return read_opt_text_field(v, r.data_id); }},
    {"version", true, [](const ojson& v, CopyInstall& r) { return read_text_field(v, r.version); }},
    {"sha256", false, [](const ojson& v, CopyInstall& r) { return read_opt_text_field(v, r.sha256); }},
    {"grants", false, [](const ojson& v, CopyInstall& r) { return read_object_field(v, r.grants); }},
    {"settings", false, [](const ojson& v, CopyInstall& r) { return read_object_field(v, r.settings); }},
    {"blocked", false, [](const ojson& v, CopyInstall& r) { return read_any(v, r.blocked); }},
}};

}  // namespace

Result<ServerInstall> server_install_from_json(const ojson& value) {
    return read_record_fields<ServerInstall>(value, "ServerInstall", k_install_fields);
}

Result<CopyInstall> copy_install_from_json(const ojson& value) {
    return read_record_fields<CopyInstall>(value, "CopyInstall", k_copy_fields);
}

std::optional<std::int64_t> rfc3339_seconds(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char t = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &t, &h, &mi, &s, &consumed) != 7 ||
        consumed != 19 || (t != 'T' && t != 't' && t != ' '))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
        offset = (text[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace velorn::app::ext
