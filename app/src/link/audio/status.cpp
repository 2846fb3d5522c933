// The audio status record's two writers.

#include "app/src/link/audio/status.hpp"

#include <cmath>

namespace velorn::app::link::audio {

namespace cr = core::link::caps_registry;

namespace {

using StatusJson = nlohmann::ordered_json;

std::string status_text(const std::string& s) {
    return StatusJson(s).dump(-1, ' ', false, StatusJson::error_handler_t::replace);
}

std::string status_cap_text(const std::optional<cr::Cap>& cap) {
    return cap ? cr::cap_to_json_value(*cap).dump(-1, ' ', false, StatusJson::error_handler_t::replace)
               : "null";
}

std::string status_opt_text(const std::optional<std::string>& s) { return s ? status_text(*s) : "null"; }

StatusJson status_volume_value(float v) {
    return std::isfinite(v) ? StatusJson(static_cast<double>(v)) : StatusJson(nullptr);
}

}  // namespace

const char* share_state_word(ShareState s) {
    switch (s) {
        case ShareState::Connecting:
            return "connecting";
        case ShareState::Live:
            return "live";
        case ShareState::Gated:
            return "gated";
        case ShareState::Failed:
            return "failed";
        case ShareState::Stopped:
            return "stopped";
    }
    return "stopped";
}

std::string audio_status_to_json(const AudioSettings& settings, const AudioStatus& st) {
    std::string out = "{\"settings\":{\"listen\":";
    out += settings.listen ? "true" : "false";
    out += ",\"mode\":\"";
    out += audio_mode_text(settings.mode);
    out += "\",\"sources\":[";
    for (std::size_t i = 0; i < settings.sources.size(); ++i) {
        const auto& p = settings.sources[i];
        if (i) out += ",";
        out += "{\"deviceId\":" + std::to_string(p.device_id) +
               ",\"enabled\":" + (p.enabled ? "true" : "false") +
               ",\"volume\":" + audio_volume_text(p.volume) + "}";
    }
    out += "]},\"status\":{\"listen\":";
    out += st.listen ? "true" : "false";
    out += ",\"mode\":\"";
    out += audio_mode_text(st.mode);
    out += "\",\"focus\":" + (st.focus ? std::to_string(*st.focus) : std::string("null")) + ",\"peers\":[";
    for (std::size_t i = 0; i < st.peers.size(); ++i) {
        const auto& p = st.peers[i];
        if (i) out += ",";
        out += "{\"deviceId\":" + std::to_string(p.device_id) + ",\"name\":" + status_text(p.name) +
               ",\"state\":\"" + share_state_word(p.state) + "\",\"cap\":" + status_cap_text(p.cap) +
               ",\"route\":" + status_opt_text(p.route) + ",\"volume\":" + audio_volume_text(p.volume) + "}";
    }
    out += "],\"sharingTo\":";
    if (st.sharing_to) {
        const auto& s = *st.sharing_to;
        out += "{\"deviceId\":" + std::to_string(s.device_id) + ",\"name\":" + status_text(s.name) +
               ",\"route\":" + status_opt_text(s.route) + ",\"sending\":" + (s.sending ? "true" : "false") +
               "}";
    } else {
        out += "null";
    }
    out += ",\"ducked\":";
    out += st.ducked ? "true" : "false";
    out += ",\"duckError\":" + status_cap_text(st.duck_error) + ",\"view\":[";
    for (std::size_t i = 0; i < st.view.size(); ++i) out += (i ? "," : "") + std::to_string(st.view[i]);
    out += "]}}";
    return out;
}

StatusJson audio_status_value(const AudioStatus& st) {
    StatusJson j;
    j["listen"] = st.listen;
    j["mode"] = audio_mode_text(st.mode);
    j["focus"] = st.focus ? StatusJson(*st.focus) : StatusJson(nullptr);
    j["peers"] = StatusJson::array();
    for (const auto& p : st.peers) {
        StatusJson row;
        row["deviceId"] = p.device_id;
        row["name"] = p.name;
        row["state"] = share_state_word(p.state);
        row["cap"] = p.cap ? cr::cap_to_json_value(*p.cap) : StatusJson(nullptr);
        row["route"] = p.route ? StatusJson(*p.route) : StatusJson(nullptr);
        row["volume"] = status_volume_value(p.volume);
        j["peers"].push_back(std::move(row));
    }
    if (st.sharing_to) {
        StatusJson s;
        s["deviceId"] = st.sharing_to->device_id;
        s["name"] = st.sharing_to->name;
        s["route"] = st.sharing_to->route ? StatusJson(*st.sharing_to->route) : StatusJson(nullptr);
        s["sending"] = st.sharing_to->sending;
        j["sharingTo"] = std::move(s);
    } else {
        j["sharingTo"] = nullptr;
    }
    j["ducked"] = st.ducked;
    j["duckError"] = st.duck_error ? cr::cap_to_json_value(*st.duck_error) : StatusJson(nullptr);
    j["view"] = st.view;
    return j;
}

}  // namespace velorn::app::link::audio
