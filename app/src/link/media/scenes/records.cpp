#include "app/src/link/media/scenes/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <span>

#include "core/src/base/json_fields.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::link::media::scenes {
namespace {

using nlohmann::json;
using Fail = std::unexpected<std::string>;

struct FieldSpec {
    std::string_view key;
    bool required;
};

// The members of a record by field, absent ones null pointers; or the reader's message.
std::expected<std::vector<const json*>, std::string> record_members(const json& value, std::string_view record,
                                                                     std::span<const FieldSpec> fields) {
    std::vector<const json*> out(fields.size(), nullptr);
    if (value.is_array()) {
        const auto n = value.size();
        if (n > fields.size()) {
            return Fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, record,
                                    fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < n) {
                out[i] = &value[i];
            } else if (fields[i].required) {
                return Fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, record,
                                        fields.size()));
            }
        }
        return out;
    }
    if (!value.is_object()) return Fail("invalid type: " + json_found(value) + ", expected struct " + std::string(record));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto it = value.find(std::string(fields[i].key));
        if (it != value.end()) {
            out[i] = &*it;
        } else if (fields[i].required) {
            return Fail(fmt::format("missing field `{}`", fields[i].key));
        }
    }
    return out;
}

std::expected<std::string, std::string> read_string(const json& v) {
    if (!v.is_string()) return Fail("invalid type: " + json_found(v) + ", expected a string");
    return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const json& v) {
    if (!v.is_boolean()) return Fail("invalid type: " + json_found(v) + ", expected a boolean");
    return v.get<bool>();
}

std::string integer_text(const json& v) {
    return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

std::expected<std::uint32_t, std::string> read_u32(const json& v) {
    if (!v.is_number_integer()) return Fail("invalid type: " + json_found(v) + ", expected u32");
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                               : v.get<std::int64_t>() < 0) {
        return Fail("invalid value: integer `" + integer_text(v) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

std::expected<std::int64_t, std::string> read_i64(const json& v) {
    if (auto n = json_int64(v)) return *n;
    if (!v.is_number_integer()) return Fail("invalid type: " + json_found(v) + ", expected i64");
    return Fail("invalid value: integer `" + integer_text(v) + "`, expected i64");
}

template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const json& v, F read_one) {
    if (!v.is_array()) return Fail("invalid type: " + json_found(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto one = read_one(item);
        if (!one) return Fail(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

// Sets `field` from the member when present; false with `error` set on a bad value.
template <class T, class F>
bool take(const json* member, T& field, F read, std::string& error) {
    if (!member) return true;
    auto got = read(*member);
    if (!got) {
        error = got.error();
        return false;
    }
    field = std::move(*got);
    return true;
}

constexpr std::array<FieldSpec, 3> k_assign_fields{{{"localMonitorId", true}, {"deviceId", true}, {"remoteMonitorId", true}}};
constexpr std::array<FieldSpec, 5> k_scene_fields{
    {{"id", false}, {"name", false}, {"hotkey", true}, {"mic", false}, {"screens", false}}};
constexpr std::array<FieldSpec, 6> k_config_fields{
    {{"scenes", false}, {"audio", false}, {"mic", false}, {"prewarm", false}, {"last", false}, {"superKeys", false}}};
constexpr std::array<FieldSpec, 4> k_slot_fields{
    {{"hotkey", true}, {"deviceId", true}, {"remoteMonitorId", true}, {"localMonitorId", false}}};
constexpr std::array<FieldSpec, 3> k_slots_fields{{{"slots", false}, {"audio", false}, {"mic", false}}};

}  // namespace

std::expected<Assign, std::string> assign_read(const json& value) {
    auto m = record_members(value, "Assign", k_assign_fields);
    if (!m) return Fail(m.error());
    Assign a;
    std::string e;
    if (!take((*m)[0], a.local_monitor_id, read_string, e) || !take((*m)[1], a.device_id, read_i64, e) ||
        !take((*m)[2], a.remote_monitor_id, read_string, e)) {
        return Fail(e);
    }
    return a;
}

std::expected<Scene, std::string> scene_read(const json& value) {
    auto m = record_members(value, "Scene", k_scene_fields);
    if (!m) return Fail(m.error());
    Scene s;
    std::string e;
    auto screens = [](const json& v) { return read_list<Assign>(v, assign_read); };
    if (!take((*m)[0], s.id, read_u32, e) || !take((*m)[1], s.name, read_string, e) ||
        !take((*m)[2], s.hotkey, read_string, e) || !take((*m)[3], s.mic, read_bool, e) ||
        !take((*m)[4], s.screens, screens, e)) {
        return Fail(e);
    }
    return s;
}

std::expected<ScenesConfig, std::string> scenes_config_read(const json& value) {
    auto m = record_members(value, "ScenesConfig", k_config_fields);
    if (!m) return Fail(m.error());
    ScenesConfig c;
    std::string e;
    auto scenes = [](const json& v) { return read_list<Scene>(v, scene_read); };
    if (!take((*m)[0], c.scenes, scenes, e) || !take((*m)[1], c.audio, read_bool, e) ||
        !take((*m)[2], c.mic, read_bool, e) || !take((*m)[3], c.prewarm, read_bool, e) ||
        !take((*m)[4], c.last, read_u32, e) || !take((*m)[5], c.super_keys, read_bool, e)) {
        return Fail(e);
    }
    return c;
}

std::expected<OldSlots, std::string> old_slots_read(const json& value) {
    auto m = record_members(value, "OldSlots", k_slots_fields);
    if (!m) return Fail(m.error());
    auto slot = [](const json& v) -> std::expected<OldSlot, std::string> {
        auto f = record_members(v, "OldSlot", k_slot_fields);
        if (!f) return Fail(f.error());
        OldSlot s;
        std::string e;
        auto opt_string = [](const json& x) -> std::expected<std::optional<std::string>, std::string> {
            if (x.is_null()) return std::nullopt;
            auto t = read_string(x);
            if (!t) return Fail(t.error());
            return std::optional<std::string>(std::move(*t));
        };
        if (!take((*f)[0], s.hotkey, read_string, e) || !take((*f)[1], s.device_id, read_i64, e) ||
            !take((*f)[2], s.remote_monitor_id, read_string, e) || !take((*f)[3], s.local_monitor_id, opt_string, e)) {
            return Fail(e);
        }
        return s;
    };
    OldSlots o;
    std::string e;
    auto slots = [&](const json& v) { return read_list<OldSlot>(v, slot); };
    if (!take((*m)[0], o.slots, slots, e) || !take((*m)[1], o.audio, read_bool, e) ||
        !take((*m)[2], o.mic, read_bool, e)) {
        return Fail(e);
    }
    return o;
}

std::expected<ScenesConfig, std::string> scenes_config_parse(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return Fail(parsed.error().text());
    return scenes_config_read(*parsed);
}

std::expected<OldSlots, std::string> old_slots_parse(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return Fail(parsed.error().text());
    return old_slots_read(*parsed);
}

nlohmann::ordered_json scene_assign_json(const Assign& a) {
    nlohmann::ordered_json j;
    j["localMonitorId"] = a.local_monitor_id;
    j["deviceId"] = a.device_id;
    j["remoteMonitorId"] = a.remote_monitor_id;
    return j;
}

nlohmann::ordered_json scenes_config_json(const ScenesConfig& config) {
    auto scenes = nlohmann::ordered_json::array();
    for (const auto& s : config.scenes) {
        nlohmann::ordered_json j;
        j["id"] = s.id;
        j["name"] = s.name;
        j["hotkey"] = s.hotkey;
        j["mic"] = s.mic;
        auto screens = nlohmann::ordered_json::array();
        for (const auto& a : s.screens) screens.push_back(scene_assign_json(a));
        j["screens"] = std::move(screens);
        scenes.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["scenes"] = std::move(scenes);
    out["audio"] = config.audio;
    out["mic"] = config.mic;
    out["prewarm"] = config.prewarm;
    out["last"] = config.last;
    out["superKeys"] = config.super_keys;
    return out;
}

std::string scenes_config_text(const ScenesConfig& config) {
    return scenes_config_json(config).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace velorn::app::link::media::scenes
