// Reading and writing the link microphone settings.

#include "app/src/link/mic/settings.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::link::mic {

namespace {

Error mic_settings_error(std::string detail) { return Error{"invalid_args", std::move(detail), {}}; }

Result<bool> mic_settings_enabled(const nlohmann::json& v) {
    if (!v.is_boolean()) return fail(mic_settings_error("enabled: invalid type, expected a boolean"));
    return v.get<bool>();
}

Result<std::int64_t> mic_settings_id(const nlohmann::json& v) {
    if (auto n = json_int64(v)) return *n;
    if (v.is_number_unsigned()) return fail(mic_settings_error("targets: invalid value, expected i64"));
    return fail(mic_settings_error("targets: invalid type, expected i64"));
}

Result<std::vector<std::int64_t>> mic_settings_targets(const nlohmann::json& v) {
    if (!v.is_array()) return fail(mic_settings_error("targets: invalid type, expected a sequence"));
    std::vector<std::int64_t> out;
    for (const auto& id : v) out.push_back(VL_TRY(mic_settings_id(id)));
    return out;
}

}  // namespace

Result<MicSettings> mic_settings_from_value(const nlohmann::json& v, bool array_form) {
    MicSettings s;
    if (array_form && v.is_array()) {
        if (v.size() != 2)
            return fail(mic_settings_error("invalid length " + std::to_string(v.size()) +
                                           ", expected struct MicSettings with 2 elements"));
        s.enabled = VL_TRY(mic_settings_enabled(v[0]));
        s.targets = VL_TRY(mic_settings_targets(v[1]));
        return s;
    }
    if (!v.is_object()) return fail(mic_settings_error("invalid type, expected struct MicSettings"));
    if (auto e = v.find("enabled"); e != v.end()) s.enabled = VL_TRY(mic_settings_enabled(*e));
    if (auto t = v.find("targets"); t != v.end()) s.targets = VL_TRY(mic_settings_targets(*t));
    return s;
}

Result<MicSetReq> mic_set_req_from_value(const nlohmann::json& v) {
    if (!v.is_object()) return fail(mic_settings_error("invalid type, expected struct MicSetReq"));
    MicSetReq req;
    if (auto stop = v.find("stopServing"); stop != v.end()) {
        if (!stop->is_boolean()) return fail(mic_settings_error("stopServing: invalid type, expected a boolean"));
        req.stop_serving = stop->get<bool>();
    }
    req.settings = VL_TRY(mic_settings_from_value(v, false));
    return req;
}

std::string mic_settings_serialise(const MicSettings& s) {
    std::string out = "{\n  \"enabled\": ";
    out += s.enabled ? "true" : "false";
    out += ",\n  \"targets\": ";
    if (s.targets.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < s.targets.size(); ++i) {
            out += "    " + std::to_string(s.targets[i]);
            out += i + 1 < s.targets.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

MicSettings mic_settings_load_file(const std::filesystem::path& folder) {
    auto text = core::fs::read_state_file(folder / k_mic_settings_file);
    if (!text) return {};
    auto parsed = parse_json(*text, DuplicateKeys::Refuse);
    if (!parsed) return {};
    auto s = mic_settings_from_value(*parsed, true);
    return s ? *s : MicSettings{};
}

Result<> mic_settings_save(const std::filesystem::path& folder, const MicSettings& s) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows in the write
    return core::fs::write_state_file(folder / k_mic_settings_file, mic_settings_serialise(s));
}

}  // namespace velorn::app::link::mic
