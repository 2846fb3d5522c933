// Reading and writing the link audio settings.

#include "app/src/link/audio/settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::link::audio {

namespace {

using SettingsJson = nlohmann::json;

Error settings_error(std::string detail) { return Error{"invalid_args", std::move(detail), {}}; }

Result<AudioMode> settings_mode_word(const std::string& word) {
    if (word == "mix") return AudioMode::Mix;
    if (word == "follow") return AudioMode::Follow;
    return fail(settings_error("mode: unknown variant `" + word + "`, expected `mix` or `follow`"));
}

// A text, an object naming the variant ({"follow": null}), or the variant's number.
Result<AudioMode> settings_mode(const SettingsJson& v) {
    if (v.is_string()) return settings_mode_word(v.get<std::string>());
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
        return settings_mode_word(v.begin().key());
    if (v.is_number_unsigned() || v.is_number_integer()) {
        if (v == 0) return AudioMode::Mix;
        if (v == 1) return AudioMode::Follow;
        return fail(settings_error("mode: invalid value, expected variant index 0 <= i < 2"));
    }
    return fail(settings_error("mode: invalid type, expected \"mix\" or \"follow\""));
}

Result<std::int64_t> settings_device_id(const SettingsJson& v) {
    if (auto n = json_int64(v)) return *n;
    if (v.is_number_unsigned()) return fail(settings_error("deviceId: invalid value, expected i64"));
    return fail(settings_error("deviceId: invalid type, expected i64"));
}

Result<bool> settings_flag(const SettingsJson& v, const char* key) {
    if (!v.is_boolean()) return fail(settings_error(std::string(key) + ": invalid type, expected a boolean"));
    return v.get<bool>();
}

Result<float> settings_volume(const SettingsJson& v) {
    if (!v.is_number()) return fail(settings_error("volume: invalid type, expected f32"));
    return static_cast<float>(v.get<double>());
}

Result<SourcePref> settings_source(const SettingsJson& v, bool array_form) {
    SourcePref p;
    if (array_form && v.is_array()) {
        if (v.empty())
            return fail(
                settings_error("sources: invalid length 0, expected struct SourcePref with 3 elements"));
        p.device_id = VL_TRY(settings_device_id(v[0]));
        if (v.size() > 1) p.enabled = VL_TRY(settings_flag(v[1], "enabled"));
        if (v.size() > 2) p.volume = VL_TRY(settings_volume(v[2]));
        return p;
    }
    if (!v.is_object()) return fail(settings_error("sources: invalid type, expected struct SourcePref"));
    auto id = v.find("deviceId");
    if (id == v.end()) return fail(settings_error("missing field `deviceId`"));
    p.device_id = VL_TRY(settings_device_id(*id));
    if (auto e = v.find("enabled"); e != v.end()) p.enabled = VL_TRY(settings_flag(*e, "enabled"));
    if (auto vol = v.find("volume"); vol != v.end()) p.volume = VL_TRY(settings_volume(*vol));
    return p;
}

Result<std::vector<SourcePref>> settings_sources(const SettingsJson& v, bool array_form) {
    if (!v.is_array()) return fail(settings_error("sources: invalid type, expected a sequence"));
    std::vector<SourcePref> out;
    for (const auto& s : v) out.push_back(VL_TRY(settings_source(s, array_form)));
    return out;
}

}  // namespace

const char* audio_mode_text(AudioMode m) { return m == AudioMode::Follow ? "follow" : "mix"; }

std::optional<SourcePref> audio_source_pref(const AudioSettings& s, std::int64_t device_id) {
    for (const auto& p : s.sources)
        if (p.device_id == device_id) return p;
    return std::nullopt;
}

Result<AudioSettings> audio_settings_from_value(const SettingsJson& v, bool array_form) {
    AudioSettings s;
    if (array_form && v.is_array()) {
        if (v.size() > 3)
            return fail(settings_error("invalid length, expected struct AudioSettings with 3 elements"));
        if (v.size() > 0) s.listen = VL_TRY(settings_flag(v[0], "listen"));
        if (v.size() > 1) s.mode = VL_TRY(settings_mode(v[1]));
        if (v.size() > 2) s.sources = VL_TRY(settings_sources(v[2], true));
        return s;
    }
    if (!v.is_object()) return fail(settings_error("invalid type, expected struct AudioSettings"));
    if (auto l = v.find("listen"); l != v.end()) s.listen = VL_TRY(settings_flag(*l, "listen"));
    if (auto m = v.find("mode"); m != v.end()) s.mode = VL_TRY(settings_mode(*m));
    if (auto src = v.find("sources"); src != v.end()) s.sources = VL_TRY(settings_sources(*src, array_form));
    return s;
}

Result<AudioSetReq> audio_set_req_from_value(const SettingsJson& v) {
    if (!v.is_object()) return fail(settings_error("invalid type, expected struct AudioSetReq"));
    AudioSetReq req;
    req.settings = VL_TRY(audio_settings_from_value(v, false));
    if (auto stop = v.find("stopShare"); stop != v.end())
        req.stop_share = VL_TRY(settings_flag(*stop, "stopShare"));
    return req;
}

std::string audio_volume_text(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, ec == std::errc{} ? end : buf);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string audio_settings_serialise(const AudioSettings& s) {
    std::string out = "{\n  \"listen\": ";
    out += s.listen ? "true" : "false";
    out += ",\n  \"mode\": \"";
    out += audio_mode_text(s.mode);
    out += "\",\n  \"sources\": ";
    if (s.sources.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < s.sources.size(); ++i) {
            const auto& p = s.sources[i];
            out += "    {\n      \"deviceId\": " + std::to_string(p.device_id) + ",\n      \"enabled\": ";
            out += p.enabled ? "true" : "false";
            out += ",\n      \"volume\": " + audio_volume_text(p.volume) + "\n    }";
            out += i + 1 < s.sources.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

AudioSettings audio_settings_load_file(const std::filesystem::path& folder) {
    auto text = core::fs::read_state_file(folder / k_settings_file);
    if (!text) return {};
    auto parsed = parse_json(*text, DuplicateKeys::Refuse);
    if (!parsed) return {};
    auto s = audio_settings_from_value(*parsed, true);
    return s ? *s : AudioSettings{};
}

Result<> audio_settings_save(const std::filesystem::path& folder, const AudioSettings& s) {
    return core::fs::write_state_file(folder / k_settings_file, audio_settings_serialise(s));
}

}  // namespace velorn::app::link::audio
