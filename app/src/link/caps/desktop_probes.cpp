#include "app/src/link/caps/desktop_probes.hpp"

#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/reasons.hpp"

namespace velorn::app::link::caps {
namespace {

using cr::CapKey;

constexpr std::chrono::seconds k_facts_life{1};

cr::Cap unsupported(cr::Reason reason, std::optional<cr::Fix> fix = std::nullopt) {
    return cr::CapUnsupported{std::move(reason), std::move(fix)};
}

bool is_wayland(const DesktopFacts& f) { return f.session_type == std::optional<std::string>("wayland"); }

std::string sound_detail(const DesktopFacts& f) { return f.sound.reachable ? "none" : f.sound.error; }

class FactsProbe final : public cr::CapProbe {
public:
    using Map = std::function<cr::Cap(DesktopFactsSource&)>;
    FactsProbe(CapKey key, std::shared_ptr<DesktopFactsSource> source, Map map)
        : m_key(key), m_source(std::move(source)), m_map(std::move(map)) {}
    CapKey feature() const override { return m_key; }
    cr::Cap probe(const cr::ProbeContext& context) override {
        if (context.fresh) m_source->forget_before(context.started);
        return m_map(*m_source);
    }

private:
    CapKey m_key;
    std::shared_ptr<DesktopFactsSource> m_source;  // shared by every probe of one registration
    Map m_map;
};

}  // namespace

cr::Cap screen_send_cap(const DesktopFacts& f) {
    if (is_wayland(f)) return unsupported(cr::reason_with_desktop("wayland_no_screen_capture", f.desktop));
    if (!f.display.opened) return unsupported({"no_display", {}});
    if (!f.display.shm) return unsupported({"x11_no_shm", {}});
    if (f.encoders.empty())
        return unsupported({"linux_no_h264_encoder", {}}, cr::Fix{cr::Fix::Kind::InstallPackage, "libopenh264-7"});
    return cr::CapSupported{{{"capture", "x11_shm"}, {"damage", f.display.damage ? "yes" : "no"}, {"encoder", f.encoders.front()}}};
}

cr::Cap screen_borderless_cap(const DesktopFacts& f) {
    cr::Cap send = screen_send_cap(f);
    if (!std::holds_alternative<cr::CapSupported>(send)) return send;
    return cr::CapSupported{{{"via", "x11_shm"}}};
}

cr::Cap audio_cap(CapKey key, const DesktopFacts& f) {
    if (!f.sound.reachable || !f.sound.has_output)
        return unsupported({"audio_no_output_device", {{"detail", sound_detail(f)}}});
    switch (key) {
        case CapKey::AudioSend: return cr::CapSupported{{{"capture", "pulse_monitor"}, {"codec", "opus"}, {"route", "redirect"}}};
        case CapKey::AudioMuteLocal: return cr::CapSupported{{{"route", "redirect"}}};
        case CapKey::AudioPlay: return cr::CapSupported{{{"codec", "opus"}, {"rate", "48000"}}};
        case CapKey::AudioDuckSelf: return cr::CapSupported{{{"via", "session_mute"}}};
        default: return cr::not_in_build_cap();
    }
}

cr::Cap mic_send_cap(const DesktopFacts& f) {
    if (!f.sound.reachable || !f.sound.has_input)
        return unsupported({"mic_no_input_device", {{"detail", sound_detail(f)}}});
    return cr::CapSupported{{{"channels", "1"}, {"codec", "opus"}}};
}

cr::Cap mic_virtual_cap(const DesktopFacts& f) {
    // A peer's microphone plays into a null sink whose monitor becomes a recording device.
    if (!f.sound.reachable) return unsupported({"audio_no_output_device", {{"detail", sound_detail(f)}}});
    return cr::CapSupported{{{"via", "pulse_null_sink"}}};
}

InputProbeFacts input_facts(const DesktopFacts& f, std::optional<KvmSettingsView> settings) {
    InputProbeFacts in;
    in.desktop = f.desktop;
    in.settings = settings;
    in.wayland = is_wayland(f);
    if (in.wayland) {
        in.session_reason = "wayland_no_portal";  // the desktop portals are not asked by this build
    } else if (!f.display.opened) {
        in.session_reason = "no_display";
    }
    in.raw_input = f.display.xinput2;
    in.injection = f.display.xtest;
    return in;
}

void DesktopFactsSource::forget_before(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(m_mutex);
    if (m_last && m_last->first < at) m_last.reset();
}

DesktopFacts DesktopFactsSource::facts() {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        if (m_last && now - m_last->first < k_facts_life) return m_last->second;
    }
    DesktopFacts f;
    if (m_env.system) {
        const auto sys = m_env.system->facts();
        f.session_type = sys.session_type;
        f.desktop = sys.desktop;
    }
    if (m_env.desktop) {
        f.display = m_env.desktop->display();
        f.encoders = m_env.desktop->h264_encoders();
        f.sound = m_env.desktop->sound(m_env.sound_wait);
    }
    std::lock_guard lock(m_mutex);
    m_last = std::pair{now, f};
    return f;
}

void caps_register_app_probes(core::link::session::LinkState& state, AppProbeEnv env) {
    auto source = std::make_shared<DesktopFactsSource>(std::move(env));
    auto add = [&](CapKey key, FactsProbe::Map map) { state.add_probe(std::make_shared<FactsProbe>(key, source, std::move(map))); };
    auto settings = [](DesktopFactsSource& s) {
        return s.env().kvm_settings ? s.env().kvm_settings() : std::optional<KvmSettingsView>{};
    };
    add(CapKey::InputControl, [settings](DesktopFactsSource& s) { return kvm_probe_input_control(input_facts(s.facts(), settings(s))); });
    add(CapKey::InputControlled, [settings](DesktopFactsSource& s) { return kvm_probe_input_controlled(input_facts(s.facts(), settings(s))); });
    add(CapKey::ClipText, [settings](DesktopFactsSource& s) { return kvm_probe_clip_text(input_facts(s.facts(), settings(s))); });
    // Files a peer offers arrive in the download folder; none is put on this desktop's clipboard.
    for (CapKey k : {CapKey::ClipFilesPaste, CapKey::ClipDragDrop})
        state.add_probe(std::make_shared<cr::FixedCapProbe>(cr::not_in_build_cap(), k));
    for (CapKey k : {CapKey::AudioSend, CapKey::AudioMuteLocal, CapKey::AudioPlay, CapKey::AudioDuckSelf})
        add(k, [k](DesktopFactsSource& s) { return audio_cap(k, s.facts()); });
    add(CapKey::ScreenSend, [](DesktopFactsSource& s) { return screen_send_cap(s.facts()); });
    add(CapKey::ScreenBorderless, [](DesktopFactsSource& s) { return screen_borderless_cap(s.facts()); });
    add(CapKey::ScreenView, [](DesktopFactsSource& s) -> cr::Cap {
        if (auto cap = s.env().view_cap ? s.env().view_cap() : std::nullopt) return *cap;
        return cr::CapUnsupported{cr::Reason{"view_probe_pending", {}}, std::nullopt};
    });
    add(CapKey::MicSend, [](DesktopFactsSource& s) { return mic_send_cap(s.facts()); });
    add(CapKey::MicVirtual, [](DesktopFactsSource& s) { return mic_virtual_cap(s.facts()); });
}

}  // namespace velorn::app::link::caps
