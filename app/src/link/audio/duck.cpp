// Ducking: the pass, the keeper thread and the stop.

#include "app/src/link/audio/duck.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/src/base/log.hpp"

namespace velorn::app::link::audio {

namespace {

inline constexpr log::Target k_log{"app::link::audio"};
constexpr auto k_keeper_period = std::chrono::seconds(1);

core::link::caps_registry::Cap duck_failed(std::string detail) {
    return core::link::caps_registry::CapUnsupported{
        {"audio_capture_failed", {{"detail", std::move(detail)}}}, {}};
}

void duck_keeper(const std::shared_ptr<DuckState>& state) {
    for (;;) {
        {
            std::unique_lock lock(state->wake_mutex);
            if (state->wake.wait_for(lock, k_keeper_period, [&] { return state->stopping; })) return;
        }
        (void)audio_duck_pass(*state);
    }
}

}  // namespace

std::string audio_duck_output_name() {
    return std::string(k_duck_output_prefix) + std::to_string(::getpid());
}

Result<int> audio_duck_pass(DuckState& state) {
    auto streams = VL_TRY(state.routing->playback_streams());
    const auto own = static_cast<std::uint32_t>(::getpid());
    std::vector<JournalAction> journaled;
    {
        std::lock_guard lock(state.slot_mutex);
        if (!state.session) return 0;
        journaled = state.session->actions();
    }
    int moved = 0;
    for (const auto& s : streams) {
        if (s.this_process || !s.pid || *s.pid == 0 || *s.pid == own) continue;  // no owner: the server's own
        // On the silent output already: the server put a program's new stream where its last one was.
        const bool placed = s.output == state.quiet;
        if (!placed && (s.output != state.output || s.muted)) continue;
        const JournalAction entry = PulseMove{s.index, state.output, state.quiet};
        if (std::find(journaled.begin(), journaled.end(), entry) != journaled.end() && placed) continue;
        // Held across the move: a stop that took the session out cannot be overtaken by it.
        std::lock_guard lock(state.slot_mutex);
        if (!state.session) return moved;
        // A stream moved back meanwhile (by its program or the user) is in the journal already.
        if (std::find(journaled.begin(), journaled.end(), entry) == journaled.end()) {
            if (!state.session->add(entry)) continue;  // not journalled, not moved
            journaled.push_back(entry);
        }
        if (placed) continue;
        if (auto r = state.routing->move_playback_stream(s.index, state.quiet); r)
            ++moved;
        else
            k_log.warn("link audio: akış {} kısılamadı: {}", s.index, r.error().text());
    }
    return moved;
}

std::expected<std::unique_ptr<DuckHandle>, core::link::caps_registry::Cap> audio_duck_start(
    const std::filesystem::path& folder, std::shared_ptr<platform::AudioRouting> routing) {
    auto output = routing->default_output();
    if (!output) return std::unexpected(duck_failed(output.error().text()));
    if (!*output) return std::unexpected(duck_failed("no default output"));
    auto session = RestoreSession::start(folder, k_duck_journal_file, "duck", routing);
    if (!session) return std::unexpected(duck_failed(session.error().text()));
    const auto quiet = audio_duck_output_name();
    auto made = (*session)->add_module(
        quiet, [&](const platform::BeforeModuleLoad& before) { return routing->add_null_output(quiet, before); });
    if (!made) {
        (void)(*session)->finish();
        return std::unexpected(duck_failed(made.error().text()));
    }
    auto state = std::make_shared<DuckState>();
    state->output = **output;
    state->quiet = quiet;
    state->routing = std::move(routing);
    state->session = std::move(*session);
    (void)audio_duck_pass(*state);
    std::unique_ptr<DuckHandle> handle(new DuckHandle());
    handle->m_state = state;
    auto keeper = NamedThread::spawn("link-audio-duck", [state] { duck_keeper(state); });
    if (!keeper) {
        handle->stop();
        return std::unexpected(duck_failed(keeper.error().text()));
    }
    handle->m_keeper = std::move(*keeper);
    return handle;
}

DuckHandle::~DuckHandle() { stop(); }

void DuckHandle::stop() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->wake_mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    std::shared_ptr<RestoreSession> session;
    {
        std::lock_guard lock(m_state->slot_mutex);
        session = std::move(m_state->session);
    }
    if (session)
        for (const auto& f : session->finish()) k_log.warn("link audio: ses kısma geri alınamadı: {}", f);
    if (m_keeper.joinable()) m_keeper.join();
}

}  // namespace velorn::app::link::audio
