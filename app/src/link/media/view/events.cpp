#include "app/src/link/media/view/events.hpp"

#include <nlohmann/json.hpp>

namespace velorn::app::link::media::view {
namespace {

nlohmann::ordered_json head(std::string_view kind, std::int64_t device) {
    nlohmann::ordered_json j;
    j["kind"] = kind;
    j["deviceId"] = device;
    return j;
}

}  // namespace

nlohmann::ordered_json view_event_monitors(std::int64_t device, const screen::map::ScreenMap& map) {
    auto j = head("monitors", device);
    j["remote"] = screen::map::viewer_rows_json(screen::map::screen_map_row_for_view(map));
    j["map"] = screen::map::screen_map_to_json(map);
    return j;
}

nlohmann::ordered_json view_event_tracks(std::int64_t device, const std::vector<std::string>& monitors) {
    auto j = head("tracks", device);
    j["monitors"] = monitors;
    return j;
}

nlohmann::ordered_json view_event_state(std::int64_t device, std::string_view monitor, std::uint8_t code) {
    auto j = head("state", device);
    j["monitor"] = monitor;
    j["code"] = code;
    return j;
}

nlohmann::ordered_json view_event_input(std::int64_t device, bool ok, const std::optional<std::string>& reason) {
    auto j = head("input", device);
    j["ok"] = ok;
    if (reason) j["reason"] = *reason;
    return j;
}

nlohmann::ordered_json view_event_input_status(std::int64_t device, std::uint8_t code) {
    auto j = head("input_status", device);
    j["code"] = code;
    return j;
}

nlohmann::ordered_json view_event_cursor(std::int64_t device, bool ok) {
    auto j = head("cursor", device);
    j["ok"] = ok;
    return j;
}

nlohmann::ordered_json view_event_stopped(std::int64_t device, const std::optional<std::string>& reason) {
    auto j = head("stopped", device);
    if (reason) j["reason"] = *reason;
    return j;
}

nlohmann::ordered_json view_event_fail(std::string_view feature, std::optional<std::int64_t> device, FailSide side,
                                       const nlohmann::ordered_json& cap) {
    nlohmann::ordered_json j;
    j["feature"] = feature;
    j["deviceId"] = device ? nlohmann::ordered_json(*device) : nullptr;
    j["side"] = side == FailSide::Local ? "local" : "remote";
    j["cap"] = cap;
    return j;
}

}  // namespace velorn::app::link::media::view
