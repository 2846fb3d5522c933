#include "app/src/link/media/scenes/hotkeys.hpp"

#include <cstdlib>
#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "core/src/base/ascii.hpp"
#include "core/src/base/log.hpp"
#include "core/src/kvm/hotkeys/hotkeys.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};
namespace hk = core::kvm::hotkeys;

// Registration runs never overlap.
std::mutex g_register_mutex;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A keyboard usage's key name in the accelerator form.
std::optional<std::string> key_name(std::uint16_t usage) {
    if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('a' + usage - 0x04));
    if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + usage - 0x1E));
    if (usage == 0x27) return "0";
    if (usage >= 0x3A && usage <= 0x45) return "F" + std::to_string(usage - 0x3A + 1);
    if (usage >= 0x68 && usage <= 0x73) return "F" + std::to_string(usage - 0x68 + 13);
    switch (usage) {
        case 0x28: return "Return";
        case 0x29: return "Escape";
        case 0x2A: return "BackSpace";
        case 0x2B: return "Tab";
        case 0x2C: return "space";
        case 0x2D: return "minus";
        case 0x2E: return "equal";
        case 0x2F: return "bracketleft";
        case 0x30: return "bracketright";
        case 0x31: return "backslash";
        case 0x33: return "semicolon";
        case 0x34: return "apostrophe";
        case 0x35: return "grave";
        case 0x36: return "comma";
        case 0x37: return "period";
        case 0x38: return "slash";
        case 0x49: return "Insert";
        case 0x4A: return "Home";
        case 0x4B: return "Page_Up";
        case 0x4C: return "Delete";
        case 0x4D: return "End";
        case 0x4E: return "Page_Down";
        case 0x4F: return "Right";
        case 0x50: return "Left";
        case 0x51: return "Down";
        case 0x52: return "Up";
        default: return std::nullopt;
    }
}

}  // namespace

std::string scenes_hotkey_normalize(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('+', start);
        const auto part = trim_blanks(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!part.empty()) {
            const auto lower = ascii_lower(part);
            std::string word(part);
            if (lower == "win" || lower == "cmd" || lower == "meta" || lower == "super" || lower == "command") {
                word = "Super";
            } else if (lower == "opt" || lower == "option") {
                word = "Alt";
            } else if (lower == "control") {
                word = "Ctrl";
            }
            if (!out.empty()) out += '+';
            out += word;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::optional<std::string> scenes_hotkey_accelerator(std::string_view text) {
    const auto parsed = hk::hotkey_parse(text);
    if (!parsed) return std::nullopt;
    auto key = key_name(parsed->usage);
    if (!key) return std::nullopt;
    std::string out;
    if (parsed->mods & hk::k_mod_ctrl) out += "<Ctrl>";
    if (parsed->mods & hk::k_mod_alt) out += "<Alt>";
    if (parsed->mods & hk::k_mod_shift) out += "<Shift>";
    if (parsed->mods & hk::k_mod_meta) out += "<Super>";
    return out + *key;
}

bool scenes_on_wayland() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    return wayland && *wayland && !(backend && std::string_view(backend).starts_with("x11"));
}

void scenes_register_hotkeys(lib::App& app) {
    std::unique_lock serial(g_register_mutex, std::defer_lock);
    if (app.main_thread().is_current()) {
        // A run on another thread holds the lock while it waits for this thread: it is left to
        // finish, and any change of the configuration after it brings a run of its own.
        if (!serial.try_lock()) return;
    } else {
        serial.lock();
    }
    ScenesConfig config;
    std::vector<std::string> taken;
    {
        auto guard = scenes_lock();
        config = guard->config;
        taken = std::exchange(guard->registered, {});
    }
    std::vector<SceneHotkey> wanted = scenes_hotkey_list(config);
    for (auto& w : wanted) w.hotkey = scenes_hotkey_normalize(w.hotkey);
    if (wanted.empty() && taken.empty()) return;
    auto* shortcuts = app.global_shortcuts();
    if (!shortcuts || !shortcuts->available()) return;
    for (const auto& text : taken) {
        if (auto accel = scenes_hotkey_accelerator(text)) shortcuts->unbind(*accel);
    }
    std::vector<std::string> registered;
    for (const auto& w : wanted) {
        const auto accel = scenes_hotkey_accelerator(w.hotkey);
        shell::ShellResult<> bound = std::unexpected(std::string("bad_hotkey"));
        if (accel) {
            bound = shortcuts->bind(*accel, [&app, id = w.id] { scenes_spawn_apply(app, id); });
        }
        if (!bound) {
            k_log.warn("link sahneler: {} genel kısayol olarak bağlanamadı (başka uygulama kullanıyor olabilir): {}",
                       w.hotkey, bound.error());
            continue;
        }
        registered.push_back(w.hotkey);
    }
    auto guard = scenes_lock();
    guard->registered = std::move(registered);
}

}  // namespace velorn::app::link::media::scenes
