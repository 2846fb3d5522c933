#include "app/src/link/caps/desktop_probes.hpp"

#include <cstdlib>

#include "app/src/link/media/audio/selftest_cache.hpp"
#include "app/src/link/media/screen/probe_cache.hpp"
#include "app/src/link/media/screen/probes.hpp"
#include "core/src/clipsync/paste_paths.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/reasons.hpp"
#include "core/src/link/start/link_core_start.hpp"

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

// The paste form in force, read again at each probe.
cr::Cap clip_files_paste_cap() {
    const auto mode = core::clipsync::paste_mode(std::getenv("VELORN_LINK_PASTE"));
    cr::StringMap detail{{"mode", mode.mode}};
    if (!mode.why.empty()) detail.emplace("why", mode.why);
    return cr::CapSupported{std::move(detail)};
}

cr::Cap screen_send_cap(const DesktopFacts& f) {
    // A failure a viewer met lately says more than a fresh check.
    if (auto failed = media::screen::screen_probe_cache_get()) return *failed;
    return media::screen::screen_send_check(f.screen_env, f.encoders);
}

cr::Cap screen_borderless_cap(const DesktopFacts& f) {
    return media::screen::screen_borderless_check(media::screen::screen_send_check(f.screen_env, f.encoders));
}

cr::Cap audio_cap(CapKey key, const DesktopFacts& f) {
    if (!f.sound.reachable || !f.sound.has_output)
        return unsupported({"audio_no_output_device", {{"detail", sound_detail(f)}}});
    // The route the next share takes: the output mute where its loopback was found to keep the sound,
    // else the redirect to this process's silent output, which needs no other output.
    const char* route = !f.mute_selftest ? "pending_selftest" : *f.mute_selftest ? "endpoint_mute" : "redirect";
    switch (key) {
        case CapKey::AudioSend: return cr::CapSupported{{{"capture", "pulse_monitor"}, {"route", route}, {"codec", "opus"}}};
        case CapKey::AudioMuteLocal: return cr::CapSupported{{{"route", route}}};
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
    // One gathering at a time: the probes of a run and a check running beside it share its result
    // instead of opening the display and the sound server side by side.
    std::lock_guard gathering(m_gather);
    {
        std::lock_guard lock(m_mutex);
        if (m_last && std::chrono::steady_clock::now() - m_last->first < k_facts_life) return m_last->second;
    }
    DesktopFacts f;
    if (m_env.system) {
        const auto sys = m_env.system->facts();
        f.session_type = sys.session_type;
        f.desktop = sys.desktop;
    }
    f.screen_env = m_env.screen ? media::screen::screen_env_check(*m_env.screen, f.desktop)
                                : cr::Cap{cr::CapUnsupported{cr::Reason{"no_display", {}}, std::nullopt}};
    if (m_env.desktop) {
        f.display = m_env.desktop->display();
        f.encoders = m_env.desktop->h264_encoders();
        f.sound = m_env.desktop->sound(m_env.sound_wait);
    }
    if (auto folder = core::link::start::link_data_folder(); folder && !f.sound.default_output.empty())
        f.mute_selftest = media::audio::audio_selftest_load(*folder, f.sound.default_output);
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
    // Files a peer offers are received into the paste folder and then put on the clipboard (the
    // delayed form has no reader among this system's file managers); dragging them is not built.
    add(CapKey::ClipFilesPaste, [](DesktopFactsSource&) { return clip_files_paste_cap(); });
    state.add_probe(std::make_shared<cr::FixedCapProbe>(cr::not_in_build_cap(), CapKey::ClipDragDrop));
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
