// Restore sessions, the undo of journal actions and the start-up sweep.

#include "app/src/link/audio/restore_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "app/src/link/audio/guard_launch.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::app::link::audio {

namespace {

inline constexpr log::Target k_log{"app::link::audio::restore"};
inline constexpr log::Target k_log_audio{"app::link::audio"};

constexpr const char* k_journal_files[] = {"link_audio_restore.json", "link_mic_restore.json",
                                           "link_duck_restore.json"};

// A target that is gone needs no undo.
Result<> restore_gone_is_done(Result<> r) {
    if (!r && r.error().code == platform::k_audio_device_gone) return {};
    return r;
}

Result<> restore_one(platform::AudioRouting& routing, const JournalAction& action) {
    if (const auto* m = std::get_if<PulseMove>(&action)) {
        auto streams = VL_TRY(routing.playback_streams());
        for (const auto& s : streams)
            if (s.index == m->input && s.output == m->ours)
                return restore_gone_is_done(routing.move_playback_stream(m->input, m->prev_sink));
        return {};
    }
    if (const auto* d = std::get_if<PulseDefault>(&action)) {
        if ((d->what != "sink" && d->what != "source") || d->prev.empty()) return {};
        const bool sink = d->what == "sink";
        auto now = VL_TRY(sink ? routing.default_output() : routing.default_input());
        if (now != std::optional<std::string>(d->ours)) return {};
        return restore_gone_is_done(sink ? routing.set_default_output(d->prev) : routing.set_default_input(d->prev));
    }
    if (const auto* n = std::get_if<PulseModule>(&action)) {
        // Without its arguments nothing tells the module this program loaded from another one.
        if (n->args.empty()) return fail(Error::message("modülün yükleme kaydı yok"));
        return restore_gone_is_done(routing.remove_module(n->name, n->index, n->args));
    }
    if (const auto* e = std::get_if<EndpointMute>(&action)) {
        if (e->prev) return {};
        auto muted = routing.output_muted(e->endpoint);
        if (!muted) return restore_gone_is_done(std::unexpected(muted.error()));
        if (!*muted) return {};
        return restore_gone_is_done(routing.set_output_muted(e->endpoint, false));
    }
    if (const auto* m = std::get_if<PulseInputMute>(&action)) {
        auto streams = VL_TRY(routing.playback_streams());
        for (const auto& st : streams)
            if (st.index == m->input && st.muted) return restore_gone_is_done(routing.set_playback_muted(m->input, false));
        return {};
    }
    return fail(Error::message("bu platformda geri alınamaz: " + journal_action_debug(action)));
}

}  // namespace

Result<std::shared_ptr<RestoreSession>> RestoreSession::start(const std::filesystem::path& folder,
                                                              const std::string& file, std::string purpose,
                                                              std::shared_ptr<platform::AudioRouting> routing) {
    JournalData data = journal_new(std::move(purpose));
    const auto path = folder / file;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        // An earlier owner of this journal died and nothing has undone it yet.
        auto earlier = audio_journal_replay_file(path, [&]() -> Result<std::shared_ptr<platform::AudioRouting>> {
            return routing;
        });
        (void)earlier;
    }
    VL_TRY(journal_write(path, data));
    auto session = std::shared_ptr<RestoreSession>(new RestoreSession(path, std::move(data), std::move(routing)));
    if (auto guard = audio_guard_spawn(path); !guard)
        k_log.warn("link audio: koruma süreci başlatılamadı ({}): {}", path.filename().string(), guard.error().text());
    else
        session->m_guard = std::move(*guard);
    return session;
}

RestoreSession::~RestoreSession() {
    std::error_code ec;
    if (std::filesystem::exists(m_path, ec)) (void)finish();
    if (m_guard) (void)m_guard->terminate();
}

std::optional<std::uint32_t> RestoreSession::guard_pid() {
    std::lock_guard lock(m_mutex);
    if (!m_guard || !m_data) return std::nullopt;
    return m_guard->pid();
}

Result<> RestoreSession::add(JournalAction action) {
    std::lock_guard lock(m_mutex);
    if (!m_data) return fail(Error::message("stopped"));
    m_data->actions.push_back(std::move(action));
    return journal_write(m_path, *m_data);
}

Result<std::uint32_t> RestoreSession::add_module(
    const std::string& name, const std::function<Result<std::uint32_t>(const platform::BeforeModuleLoad&)>& load) {
    const auto index = VL_TRY(load([&](const std::string& args) { return add(PulseModule{name, args, std::nullopt}); }));
    std::lock_guard lock(m_mutex);
    if (!m_data) return index;
    for (auto it = m_data->actions.rbegin(); it != m_data->actions.rend(); ++it)
        if (auto* m = std::get_if<PulseModule>(&*it); m && m->name == name && !m->index) {
            m->index = index;
            if (auto r = journal_write(m_path, *m_data); !r)
                k_log.warn("link audio: modül numarası günlüğe yazılamadı ({}): {}", name, r.error().text());
            break;
        }
    return index;
}

void RestoreSession::pop_last_mute() {
    std::lock_guard lock(m_mutex);
    if (!m_data) return;
    if (!m_data->actions.empty() && std::holds_alternative<EndpointMute>(m_data->actions.back()))
        m_data->actions.pop_back();
    (void)journal_write(m_path, *m_data);
}

std::vector<JournalAction> RestoreSession::actions() {
    std::lock_guard lock(m_mutex);
    return m_data ? m_data->actions : std::vector<JournalAction>{};
}

std::vector<std::string> RestoreSession::finish() {
    std::lock_guard lock(m_mutex);
    if (!m_data) return {};
    auto failures = journal_restore_actions(*m_routing, m_data->actions);
    m_data.reset();
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
    if (m_guard) (void)m_guard->terminate();
    m_guard.reset();
    return failures;
}

std::vector<std::string> journal_restore_actions(platform::AudioRouting& routing,
                                                 const std::vector<JournalAction>& actions) {
    std::vector<std::string> failures;
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
        if (auto r = restore_one(routing, *it); !r) {
            const auto text = r.error().text();
            failures.push_back(text.starts_with("bu platformda") ? text : journal_action_debug(*it) + ": " + text);
        }
    return failures;
}

namespace {

// Whether `name` is `prefix`, a process id and `suffix`, and that process has ended (and is not this one).
bool left_by_ended_process(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
    return pid != static_cast<std::uint32_t>(::getpid()) && !platform::process_info(pid);
}

// The silent outputs (`prefix` and a process id) whose process has ended.
Result<std::vector<std::string>> silent_outputs_left(platform::AudioRouting& routing, std::string_view prefix) {
    const auto outputs = VL_TRY(routing.output_names());
    std::vector<std::string> left;
    for (const auto& name : outputs)
        if (left_by_ended_process(name, prefix)) left.push_back(name);
    return left;
}

// The undo of what an owner whose journal is lost left on the server: each silent output of an ended
// process (its module as the server lists it now), and before its removal the streams still on it
// moved to the default output (or another). One that is the default itself goes with its module: the
// server then picks another.
Result<std::vector<JournalAction>> silent_found_actions(platform::AudioRouting& routing, std::string_view prefix) {
    const auto left = VL_TRY(silent_outputs_left(routing, prefix));
    std::vector<JournalAction> actions;
    if (left.empty()) return actions;
    for (const auto& name : left) {
        const auto module = VL_TRY(routing.module_of(name));
        if (module) actions.push_back(PulseModule{name, module->args, module->index});
    }
    // The streams go to the default output; when that is one of the silent outputs itself, to the
    // first other output of the server's list that is none.
    auto fallback = VL_TRY(routing.default_output());
    if (fallback && std::find(left.begin(), left.end(), *fallback) != left.end()) {
        fallback.reset();
        for (const auto& name : VL_TRY(routing.output_names()))
            if (!name.starts_with(prefix)) {
                fallback = name;
                break;
            }
    }
    if (!fallback) return actions;
    const auto streams = VL_TRY(routing.playback_streams());
    for (const auto& s : streams)
        if (std::find(left.begin(), left.end(), s.output) != left.end())
            actions.push_back(PulseMove{s.index, *fallback, s.output});
    return actions;
}

// The undo of what a virtual microphone whose journal is lost left on the server: the inputs and outputs
// of ended processes (their modules as the server lists them now), and, when the default input is one
// of them, the first other input that is neither a monitor nor a virtual microphone made the default
// first. Without one the server picks its own after the removal.
Result<std::vector<JournalAction>> vmic_found_actions(platform::AudioRouting& routing) {
    const auto outputs = VL_TRY(silent_outputs_left(routing, k_vmic_output_prefix));
    std::vector<std::string> inputs;
    std::optional<std::string> fallback;
    for (const auto& name : VL_TRY(routing.input_names())) {
        if (left_by_ended_process(name, k_vmic_output_prefix, k_vmic_input_suffix))
            inputs.push_back(name);
        else if (!fallback && !name.starts_with(k_vmic_output_prefix))
            fallback = name;
    }
    // Undone last first: the default, then each input, then the outputs they record.
    std::vector<JournalAction> actions;
    for (const auto& name : outputs)
        if (const auto module = VL_TRY(routing.module_of(name)))
            actions.push_back(PulseModule{name, module->args, module->index});
    for (const auto& name : inputs)
        if (const auto module = VL_TRY(routing.module_of(name)))
            actions.push_back(PulseModule{name, module->args, module->index});
    const auto now = VL_TRY(routing.default_input());
    if (!now || !fallback) return actions;
    const bool ours = std::find(inputs.begin(), inputs.end(), *now) != inputs.end() ||
                      std::any_of(outputs.begin(), outputs.end(), [&](const auto& o) { return *now == o + ".monitor"; });
    if (ours) actions.push_back(PulseDefault{"source", *fallback, *now});
    return actions;
}

// What the owner of a journal may have left on the server, found by name when its journal is lost: the
// silent outputs of the ducking and the local mute, the virtual microphone's devices.
struct LeftoverFinder {
    std::string_view names;  // for failure texts
    std::function<Result<std::vector<JournalAction>>(platform::AudioRouting&)> find;
};

std::optional<LeftoverFinder> leftover_finder(const std::filesystem::path& journal) {
    const auto silent = [](std::string_view prefix) {
        return LeftoverFinder{prefix, [prefix](platform::AudioRouting& r) { return silent_found_actions(r, prefix); }};
    };
    if (journal.filename() == k_duck_journal_file) return silent(k_duck_output_prefix);
    if (journal.filename() == k_audio_journal_file) return silent(k_quiet_output_prefix);
    if (journal.filename() == k_mic_journal_file) return LeftoverFinder{k_vmic_output_prefix, vmic_found_actions};
    return std::nullopt;
}

// A journal that does not read: the entries that still read are undone, and what its owner leaves of
// ended processes is found by name (the streams on a silent output moved to the default output first,
// the default input moved off a virtual microphone); then the file is moved aside. When the sound server cannot be
// reached it stays.
std::vector<std::string> replay_unreadable(const std::filesystem::path& path, const Result<std::string>& text,
                                           const RoutingOpener& open) {
    std::vector<JournalAction> actions = text ? journal_salvage(*text) : std::vector<JournalAction>{};
    const auto finder = leftover_finder(path);
    std::vector<std::string> failures{"günlük okunamadı"};
    if (finder || !actions.empty()) {
        auto routing = open();
        if (!routing) {
            k_log.warn("link audio restore {}: {}", path.filename().string(), routing.error().text());
            return {routing.error().text()};  // kept for a later attempt
        }
        if (finder) {
            auto left = finder->find(**routing);
            if (!left) failures.push_back(std::string(finder->names) + "*: " + left.error().text());
            // Undone last, after the moves the journal still lists went back; an output the salvaged
            // entries name already is not listed twice.
            if (left) {
                std::vector<JournalAction> found;
                for (auto& a : *left)
                    if (std::find(actions.begin(), actions.end(), a) == actions.end()) found.push_back(std::move(a));
                actions.insert(actions.begin(), found.begin(), found.end());
            }
        }
        auto undone = journal_restore_actions(**routing, actions);
        failures.insert(failures.end(), undone.begin(), undone.end());
    }
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        if (auto moved = core::fs::move_aside_corrupt(path); !moved) std::filesystem::remove(path, ec);
    }
    for (const auto& f : failures) k_log.warn("link audio restore {}: {}", path.filename().string(), f);
    return failures;
}

}  // namespace

std::vector<std::string> audio_journal_replay_file(const std::filesystem::path& path, const RoutingOpener& open) {
    const auto text = core::fs::read_state_file(path);
    auto data = text ? journal_parse(*text) : std::nullopt;
    if (!data) return replay_unreadable(path, text, open);
    std::vector<std::string> failures;
    if (!data->actions.empty()) {
        auto routing = open();
        if (!routing) {
            k_log.warn("link audio restore {}: {}", path.filename().string(), routing.error().text());
            return {routing.error().text()};  // kept for a later attempt
        }
        failures = journal_restore_actions(**routing, data->actions);
    }
    for (const auto& entry : data->unreadable) failures.push_back("eylem okunamadı: " + entry);
    for (const auto& f : failures) k_log.warn("link audio restore {}", f);
    // A journal written meanwhile (a new owner started while this undo ran) is not this one to remove.
    if (auto now = core::fs::read_state_file(path); now && *now == *text) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return failures;
}

Result<std::shared_ptr<platform::AudioRouting>> audio_restore_routing() {
    auto r = VL_TRY(platform::open_sound_server_routing("velorn"));
    return std::shared_ptr<platform::AudioRouting>(std::move(r));
}

std::vector<std::string> audio_journal_sweep(const std::filesystem::path& folder, const RoutingOpener& open) {
    std::vector<std::string> failures;
    std::shared_ptr<platform::AudioRouting> routing;
    // One connection for the whole sweep, opened only when something is to be undone.
    const RoutingOpener shared = [&]() -> Result<std::shared_ptr<platform::AudioRouting>> {
        if (!routing) routing = VL_TRY(open());
        return routing;
    };
    int undone = 0;
    for (const char* file : k_journal_files) {
        const auto path = folder / file;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        auto data = journal_read(path);
        if (data && !journal_left_over(*data)) continue;
        if (data)
            k_log.warn("link audio: önceki oturumdan kalan ses değişiklikleri geri alınıyor ({}, {} eylem)", file,
                       data->actions.size() + data->unreadable.size());
        auto f = audio_journal_replay_file(path, shared);
        if (data && !std::filesystem::exists(path, ec)) ++undone;
        failures.insert(failures.end(), f.begin(), f.end());
    }
    if (undone > 0) k_log_audio.warn("link audio: {} kalıntı geri yüklendi", undone);
    return failures;
}

void audio_journal_sweep_at_start(const std::filesystem::path& folder) {
    (void)audio_journal_sweep(folder, audio_restore_routing);
}

}  // namespace velorn::app::link::audio
