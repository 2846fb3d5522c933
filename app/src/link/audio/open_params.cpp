// The audio channel's open request and its records.

#include "app/src/link/audio/open_params.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"

namespace velorn::app::link::audio {

namespace cr = core::link::caps_registry;

namespace {

using ParamsJson = nlohmann::json;

std::optional<AudioMode> open_params_mode(const ParamsJson& v) {
    if (v == "mix") return AudioMode::Mix;
    if (v == "follow") return AudioMode::Follow;
    return std::nullopt;
}

}  // namespace

std::optional<OpenParams> open_params_read(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return std::nullopt;
    const ParamsJson& j = *parsed;
    ParamsJson v, mode, gate, view = false;
    if (j.is_array()) {
        if (j.size() < 3 || j.size() > 4) return std::nullopt;
        v = j[0];
        mode = j[1];
        gate = j[2];
        if (j.size() == 4) view = j[3];
    } else if (j.is_object()) {
        if (!j.contains("v") || !j.contains("mode") || !j.contains("gate")) return std::nullopt;
        v = j["v"];
        mode = j["mode"];
        gate = j["gate"];
        if (j.contains("view")) view = j["view"];
    } else {
        return std::nullopt;
    }
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
    auto m = open_params_mode(mode);
    if (!m || !gate.is_boolean() || !view.is_boolean()) return std::nullopt;
    return OpenParams{static_cast<std::uint32_t>(v.get<std::uint64_t>()), *m, gate.get<bool>(),
                      view.get<bool>()};
}

std::string open_params_write(const OpenParams& p) {
    nlohmann::ordered_json j;
    j["v"] = p.v;
    j["mode"] = audio_mode_text(p.mode);
    j["gate"] = p.gate;
    j["view"] = p.view;
    return j.dump();
}

std::string state_rec_write(const StateRec& r) {
    nlohmann::ordered_json j;
    j["state"] = r.state;
    j["cap"] = r.cap ? cr::cap_to_json_value(*r.cap) : nlohmann::ordered_json(nullptr);
    j["detail"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.detail) j["detail"][k] = v;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<StateRec> state_rec_read(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const ParamsJson& j = *parsed;
    auto state = j.find("state");
    if (state == j.end() || !state->is_string()) return std::nullopt;
    StateRec r;
    r.state = cut_to_bytes(state->get_ref<const std::string&>(), k_state_text_bytes);
    if (auto cap = j.find("cap"); cap != j.end() && !cap->is_null()) {
        auto c = cr::cap_from_json(*cap);
        if (!c) return std::nullopt;
        r.cap = std::move(*c);
    }
    if (auto detail = j.find("detail"); detail != j.end() && !detail->is_null()) {
        if (!detail->is_object()) return std::nullopt;
        for (auto it = detail->begin(); it != detail->end(); ++it)
            if (it.value().is_string())
                r.detail.emplace_back(cut_to_bytes(it.key(), k_state_text_bytes),
                                      cut_to_bytes(it.value().get_ref<const std::string&>(), k_state_text_bytes));
    }
    return r;
}

}  // namespace velorn::app::link::audio
