#include "app/src/ext/bridge/frames.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "app/src/ext/devices/shortcuts.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/random_id.hpp"

namespace velorn::app::ext {

std::string ext_window_label(std::string_view ext_id) {
    std::string label = "pip-";
    for (char c : ext_id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        label.push_back(keep ? c : '_');
    }
    return label;
}

bool ext_window_allowed(std::string_view label, std::string_view ext_id) {
    if (label == "main") return true;
    return label.starts_with("pip-") && label == ext_window_label(ext_id);
}

void ext_emit_to_windows(lib::App& app, const std::string& ext_id, std::string_view event,
                         const nlohmann::ordered_json& payload) {
    app.emit(shell::EventTarget::label("main"), event, payload);
    app.emit_windows(shell::EventTarget::label(ext_window_label(ext_id)), event, payload);
}

FramePresentation ext_frame_presentation(const std::optional<std::string>& text) {
    if (!text) return FramePresentation::Other;
    if (*text == "page") return FramePresentation::Page;
    if (*text == "pip") return FramePresentation::Pip;
    if (*text == "widget") return FramePresentation::Widget;
    return FramePresentation::Other;
}

std::string ext_frame_new_key() {
    std::array<std::uint8_t, 16> bytes{};
    random_fill(bytes);
    return to_hex(bytes);
}

void ext_frame_insert(ExtState& state, const std::string& ext_id, const std::string& window,
                      FramePresentation presentation, const std::string& key) {
    std::lock_guard lock(state.mutex);
    std::vector<std::pair<std::uint64_t, std::string>> own;
    for (const auto& [k, f] : state.frames)
        if (f.ext_id == ext_id) own.emplace_back(f.seq, k);
    if (own.size() >= k_frames_per_extension) {
        std::sort(own.begin(), own.end());
        const std::size_t drop = own.size() - (k_frames_per_extension - 1);
        for (std::size_t i = 0; i < drop; ++i) state.frames.erase(own[i].second);
    }
    const std::uint64_t seq = ++state.frame_counter;
    state.frames[key] = ExtFrame{ext_id, window, std::nullopt, seq, true, presentation};
}

std::optional<ExtFrame> ext_frames_find(ExtState& state, const std::string& key) {
    std::lock_guard lock(state.mutex);
    auto it = state.frames.find(key);
    if (it == state.frames.end()) return std::nullopt;
    return it->second;
}

void ext_frames_release_window(ExtState& state, std::string_view window) {
    std::lock_guard lock(state.mutex);
    std::erase_if(state.frames, [&](const auto& item) { return item.second.window == window; });
}

void ext_frames_window_gone(lib::App& app, std::string_view window) {
    // The frames go with what they held: device records, shortcuts, wake locks.
    devices_release_window(app, window);
}

}  // namespace velorn::app::ext
