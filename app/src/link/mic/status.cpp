// Writing the microphone status record.

#include "app/src/link/mic/status.hpp"

namespace velorn::app::link::mic {

namespace {

template <typename T, typename F>
nlohmann::ordered_json mic_or_null(const std::optional<T>& v, F&& write) {
    return v ? write(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json mic_settings_value(const MicSettings& s) {
    nlohmann::ordered_json out;
    out["enabled"] = s.enabled;
    out["targets"] = s.targets;
    return out;
}

nlohmann::ordered_json mic_status_value(const MicStatus& st) {
    namespace cr = core::link::caps_registry;
    auto cap = [](const cr::Cap& c) { return cr::cap_to_json_value(c); };
    auto same = [](const auto& v) { return nlohmann::ordered_json(v); };
    nlohmann::ordered_json out;
    out["enabled"] = st.enabled;
    out["mode"] = st.follow ? "follow" : "mix";
    out["focus"] = mic_or_null(st.focus, same);
    auto targets = nlohmann::ordered_json::array();
    for (const auto& t : st.targets) {
        nlohmann::ordered_json row;
        row["deviceId"] = t.device_id;
        row["name"] = t.name;
        row["state"] = audio::share_state_word(t.state);
        row["cap"] = mic_or_null(t.cap, cap);
        row["via"] = mic_or_null(t.via, same);
        targets.push_back(std::move(row));
    }
    out["targets"] = std::move(targets);
    out["serving"] = mic_or_null(st.serving, [&](const MicServing& s) {
        nlohmann::ordered_json v;
        v["deviceId"] = s.device_id;
        v["name"] = s.name;
        v["via"] = mic_or_null(s.via, same);
        v["live"] = s.live;
        return v;
    });
    out["captureError"] = mic_or_null(st.capture_error, cap);
    out["view"] = st.view;
    return out;
}

std::string mic_status_to_json(const MicSettings& settings, const MicStatus& status) {
    nlohmann::ordered_json out;
    out["settings"] = mic_settings_value(settings);
    out["status"] = mic_status_value(status);
    return out.dump();
}

}  // namespace velorn::app::link::mic
