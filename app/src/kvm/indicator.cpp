#include "app/src/kvm/indicator.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/product.hpp"
#include "app/src/lib/tray_menu.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/indicator/page.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr const char* k_emergency_keys = "Ctrl+Alt+Shift+F12";

const char* pick(bool english, const char* tr, const char* en) { return english ? en : tr; }

}  // namespace

KvmTrayStatus kvm_tray_status(std::string_view status_json) {
    KvmTrayStatus out;
    const auto j = parse_json_or_discarded(status_json);
    if (!j.is_object()) return out;
    if (auto s = j.find("state"); s != j.end() && s->is_string()) {
        const std::string state = s->get<std::string>();
        if (state == "armed" || state == "remote" || state == "controlled") out.state = state;
    }
    if (auto p = j.find("peer"); p != j.end() && p->is_object())
        if (auto n = p->find("name"); n != p->end() && n->is_string()) out.peer_name = n->get<std::string>();
    if (auto e = j.find("edgePausedUntil"); e != j.end() && e->is_number()) out.edge_paused = true;
    return out;
}

KvmTrayView kvm_tray_view(const KvmTrayStatus& s, bool en) {
    KvmTrayView v;
    // The peer names itself: shown short and with its hidden characters as codes, so it cannot
    // reverse, hide or push out the stop keys after it.
    const std::string peer = s.peer_name ? link::indicator::indicator_short_name(*s.peer_name) : std::string();
    if (s.state == "controlled" && s.peer_name) {
        v.title = fmt::format(fmt::runtime(pick(en, "Kontrol ediliyor: {} · Durdur: {}", "Being controlled by {} · Stop: {}")),
                              peer, k_emergency_keys);
    } else if (s.state == "remote" && s.peer_name) {
        v.title = fmt::format(fmt::runtime(pick(en, "Uzakta: {}", "Controlling: {}")), peer);
    } else if (s.state == "armed") {
        v.title = pick(en, "Klavye & fare paylaşımı: hazır", "Keyboard & mouse sharing: ready");
    } else {
        v.title = std::string(lib::k_product_name);
    }
    v.items.push_back({"show", pick(en, "Velorn'yı Aç", "Open Velorn")});
    if (s.state == "controlled") v.items.push_back({"kvm_stop", pick(en, "Kontrolü durdur", "Stop being controlled")});
    if (s.state == "remote") v.items.push_back({"kvm_back", pick(en, "Yerele dön", "Back to this device")});
    if (s.edge_paused)
        v.items.push_back({"kvm_rearm", pick(en, "Acil durduruldu — yeniden etkinleştir", "Emergency stopped — re-enable")});
    if (s.state != "off") v.items.push_back({"kvm_settings", pick(en, "Klavye & fare ayarları…", "Keyboard & mouse settings…")});
    v.items.push_back({"", ""});
    v.items.push_back({"quit", pick(en, "Çıkış", "Quit")});
    if (s.state == "armed") v.badge = KvmBadge{KvmBadge::Shape::Disc, 46, 160, 67, "kvm-armed"};
    if (s.state == "remote") v.badge = KvmBadge{KvmBadge::Shape::Frame, 30, 136, 229, "kvm-remote"};
    if (s.state == "controlled") v.badge = KvmBadge{KvmBadge::Shape::Frame, 255, 138, 0, "kvm-controlled"};
    return v;
}

void kvm_badge_paint(shell::TrayPixels& icon, const KvmBadge& badge) {
    const long w = icon.width;
    const long h = icon.height;
    if (w <= 0 || h <= 0 || icon.rgba.size() != static_cast<std::size_t>(w * h * 4)) return;
    const auto set = [&](long x, long y) {
        std::uint8_t* p = icon.rgba.data() + (y * w + x) * 4;
        p[0] = badge.r;
        p[1] = badge.g;
        p[2] = badge.b;
        p[3] = 255;
    };
    if (badge.shape == KvmBadge::Shape::Frame) {
        const long t = std::max(std::max(w, h) / 10, 2L);
        for (long y = 0; y < h; ++y)
            for (long x = 0; x < w; ++x)
                if (y < t || y >= h - t || x < t || x >= w - t) set(x, y);
        return;
    }
    const long cx = w - w / 5;
    const long cy = h - h / 5;
    const long r = w / 6;
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) set(x, y);
}

void kvm_indicator_refresh(lib::App& app, const std::string& status_json) {
    auto kvm = app.states().get<KvmShared>();
    if (kvm) kvm->set_status_block(status_json);
    const KvmTrayView view = kvm_tray_view(kvm_tray_status(status_json), lib::ui_english());
    shell::TrayUpdate update;
    update.title = view.title;
    update.items = view.items;
    update.icon_key = std::string();
    if (view.badge) {
        if (auto pixels = app.tray().tray_default_pixels()) {
            kvm_badge_paint(*pixels, *view.badge);
            update.icon_key = view.badge->key;
            update.icon = std::move(*pixels);
        }
    }
    (void)app.tray().update_tray(lib::k_tray_id, std::move(update));
    auto payload = parse_ordered_json_or_discarded(status_json);
    if (!payload.is_discarded()) app.emit(shell::EventTarget::label(lib::k_main_label), "kvm:state", payload);
}

void kvm_tray_menu(lib::App& app, const std::string& item_id) {
    auto kvm = app.states().get<KvmShared>();
    if (!kvm) return;
    const KvmControllerHooks hooks = kvm->hooks();
    if (item_id == "kvm_settings") {
        lib::show_main_window(app);
    } else if (item_id == "kvm_rearm") {
        if (hooks.emergency_rearm) (void)hooks.emergency_rearm();
    } else if (item_id == "kvm_back") {
        if (hooks.switch_to) (void)hooks.switch_to(std::nullopt);  // the answer is not waited for
    } else if (item_id == "kvm_stop") {
        if (hooks.stop_control) (void)hooks.stop_control("tray");
    }
}

}  // namespace velorn::app::kvm
