#include "app/src/share/host_state.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "app/src/auth_token/signed_out.hpp"
#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/share/exit.hpp"
#include "app/src/share/view_state.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::share {
namespace {

struct ShareHostState {
    std::shared_ptr<core::share::HostService> service;
};

// Signed in or out, and which sign-in: a sign-out ends the session, the next sign-in opens a new one.
struct ShareSessionState {
    std::mutex mutex;
    bool signed_out = false;   // mutex
    bool closed = false;       // mutex; the application exits: no sign-in opens a session again
    std::uint64_t number = 1;  // mutex
    std::uint64_t next_turn = 1;  // mutex
    struct Turn {
        std::uint64_t number = 0;
        bool stopping = false;
        unsigned starts = 0;  // starts of the code under way
    };
    // mutex; the latest start or stop, by (view, code), while a start of the code runs
    std::map<std::pair<bool, std::string>, Turn> turns;
};

ShareSessionState& share_session_state(lib::App& app) {
    if (auto state = app.states().get<ShareSessionState>()) return *state;
    auto state = std::make_shared<ShareSessionState>();
    state->signed_out = auth_token::signed_out_at_start(app);
    app.states().manage(state);  // a state another call kept first wins
    return *app.states().get<ShareSessionState>();
}

// Whether the sharing user lets `user` view the share; no once the application exits.
boost::asio::awaitable<bool> ask_admission(std::shared_ptr<ShareAppGate> gate, std::string code, std::string user,
                                           std::string target, core::share::AdmissionGiveUp give_up) {
    // The viewer names itself: a line break in its name must not add a line of the question's own,
    // nor a name of any length push the question and its buttons off the screen.
    confirm::ConfirmTexts texts{
        std::string(lib::ui_text("Paylaşımı izleme isteği", "Request to view a share")),
        fmt::format(fmt::runtime(lib::ui_text("{} adlı kullanıcı {} paylaşımını ({}) izlemek istiyor. İzin verilsin mi?",
                                              "The user {} asks to view the share {} ({}). Allow it?")),
                    dialog_text_cut(user, k_viewer_name_chars), dialog_text(code), dialog_text(target)),
        std::string(lib::ui_text("İzin ver", "Allow")),
        std::string(lib::ui_text("Reddet", "Refuse")),
        confirm::Severity::Warning};
    // The question closes, answering no, when its share ends (stopped, replaced, the user signs out)
    // or the sharing user drops the viewer it is about.
    std::optional<core::ctx::Pending<bool>> asked;
    gate->with([&](lib::App& app) {
        asked = confirm::confirm_ask(app, std::move(texts), k_admission_timeout, std::move(give_up));
    });
    if (!asked) co_return false;
    auto answer = co_await core::ctx::async_join(std::move(*asked));
    co_return answer && *answer;
}

core::share::HostHooks hooks_of(lib::App& app) {
    core::share::HostHooks hooks;
    auto gate = share_app_gate(app);
    hooks.emit_signal = [gate](const nlohmann::ordered_json& event) {
        gate->with([&](lib::App& a) { a.emit_all("p2p:signal-out", event); });
    };
    hooks.emit_state = [gate](const nlohmann::ordered_json& event) {
        gate->with([&](lib::App& a) { a.emit_all("p2p:state", event); });
    };
    hooks.ask_admission = [gate](std::string code, std::string user, std::string target,
                                 core::share::AdmissionGiveUp give_up) {
        return ask_admission(gate, std::move(code), std::move(user), std::move(target), std::move(give_up));
    };
    return hooks;
}

boost::asio::awaitable<void> end_all(std::shared_ptr<core::share::HostService> hosts,
                                     std::shared_ptr<core::share::ViewService> views, std::string reason) {
    if (hosts) hosts->stop_all();
    if (views) views->stop_all(reason);
    co_return;
}

}  // namespace

std::shared_ptr<core::share::HostService> share_host_service(lib::App& app) {
    if (auto state = app.states().get<ShareHostState>()) return state->service;
    auto state = std::make_shared<ShareHostState>();
    state->service = core::share::make_host_service(hooks_of(app));
    if (!state->service) return nullptr;
    app.states().manage(state);  // a state another call kept first wins
    return app.states().get<ShareHostState>()->service;
}

void share_end_session(lib::App& app) {
    {
        auto& session = share_session_state(app);
        std::lock_guard lock(session.mutex);
        session.signed_out = true;
        ++session.number;
    }
    share_hosts_stop(app);
    share_views_end(app, std::string(lib::ui_text("Oturum kapatıldı", "Signed out")));
}

void share_close_sessions(lib::App& app) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    session.closed = true;
    session.signed_out = true;
    ++session.number;
}

void share_hosts_stop(lib::App& app) {
    if (auto state = app.states().get<ShareHostState>()) state->service->stop_all();
}

void share_page_loaded(lib::App& app) {
    // Starts of the page that went, still under way, take it as a stop of their code: they end what
    // they made, whether it was made before the shares end here or after.
    if (auto session = app.states().get<ShareSessionState>()) {
        std::lock_guard lock(session->mutex);
        for (auto& [key, turn] : session->turns) {
            turn.number = session->next_turn++;
            turn.stopping = true;
        }
    }
    std::shared_ptr<core::share::HostService> hosts;
    if (auto state = app.states().get<ShareHostState>()) hosts = state->service;
    auto views = share_view_service_built(app);
    if (!hosts && !views) return;
    std::string reason(lib::ui_text("Ana pencere yeniden yüklendi", "The main window was reloaded"));
    (void)core::ctx::spawn_on(app.runtime(), end_all(std::move(hosts), std::move(views), std::move(reason)));
}

void share_begin_session(lib::App& app) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    if (!session.signed_out || session.closed) return;
    session.signed_out = false;
    ++session.number;
}

std::optional<std::uint64_t> share_session(lib::App& app) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    if (session.signed_out) return std::nullopt;
    return session.number;
}

bool share_session_current(lib::App& app, std::uint64_t number) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    return !session.signed_out && session.number == number;
}

std::uint64_t share_turn_take(lib::App& app, const std::string& code, bool stopping, bool view) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    const std::uint64_t turn = session.next_turn++;
    if (!stopping) {
        auto& entry = session.turns[{view, code}];
        entry.number = turn;
        entry.stopping = false;
        ++entry.starts;
    } else if (const auto it = session.turns.find({view, code}); it != session.turns.end()) {
        it->second.number = turn;
        it->second.stopping = true;
    }
    return turn;
}

ShareTurnStart::ShareTurnStart(lib::App& app, std::string code, bool view)
    : m_app(app), m_code(std::move(code)), m_view(view), m_number(share_turn_take(app, m_code, false, view)) {}

ShareTurnStart::~ShareTurnStart() {
    auto& session = share_session_state(m_app);
    std::lock_guard lock(session.mutex);
    const auto it = session.turns.find({m_view, m_code});
    if (it != session.turns.end() && --it->second.starts == 0) session.turns.erase(it);
}

std::size_t share_turns_kept(lib::App& app) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    return session.turns.size();
}

ShareTurn share_turn_of(lib::App& app, const std::string& code, std::uint64_t turn, bool view) {
    auto& session = share_session_state(app);
    std::lock_guard lock(session.mutex);
    const auto it = session.turns.find({view, code});
    if (it == session.turns.end() || it->second.number == turn) return ShareTurn::current;
    return it->second.stopping ? ShareTurn::stopped : ShareTurn::superseded;
}

TargetResolver share_target_resolver(lib::App& app) {
    if (auto state = app.states().get<ShareTargetResolver>(); state && state->resolve) return state->resolve;
    return system_target_resolver;
}

}  // namespace velorn::app::share
