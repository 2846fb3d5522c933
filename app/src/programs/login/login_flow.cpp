#include "app/src/programs/login/login_flow.hpp"

#include <fmt/format.h>

#include "app/src/confirm/broker.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/programs/installed/package_download.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/base/log.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::programs::login {
namespace {

inline constexpr log::Target k_log{"app_lib::program_login"};
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto k_consent_for = 120s;
constexpr auto k_ack_wait = 4s;
constexpr auto k_native_limit = 116s;
constexpr auto k_info_fresh = 120s;
constexpr auto k_rate_window = 600s;
constexpr std::size_t k_rate_calls = 5;
constexpr std::size_t k_channel_room = 4;

struct LoginReply {
    long status = 0;
    OJson body;
};

// Sends with the user's bearer and a 20 s limit; none (logged) when no answer came.
std::optional<LoginReply> login_service_send(const LoginApi& api, const std::string& method, const std::string& url,
                                             const std::optional<OJson>& body,
                                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto client = core::net::service_http_client();
    if (!client) {
        k_log.warn("[program-login] sunucu: {}", client.error().text());
        return std::nullopt;
    }
    core::net::HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    r.headers.emplace_back("Authorization", core::secret_store::bearer_value(api.token));
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body->dump();
    }
    r.timeout = 20s;
    r.connect_timeout = 20s;
    r.max_body_in_memory = 1024 * 1024;
    auto answer = (*client)->perform(std::move(r));
    if (!answer) {
        // The error's text names the failure, never the request's headers.
        k_log.warn("[program-login] sunucu: {}", answer.error().code);
        return std::nullopt;
    }
    LoginReply out{answer->status, parse_ordered_json_or_discarded(answer->body)};
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

std::optional<LoginReply> login_service_get(const LoginApi& api, const std::string& path) {
    return login_service_send(api, "GET", api.base + path, std::nullopt);
}
std::optional<LoginReply> login_service_post(const LoginApi& api, const std::string& path, const OJson& body) {
    return login_service_send(api, "POST", api.base + path, body);
}
void login_request_deny(const LoginApi& api, const std::string& code) {
    (void)login_service_post(api, "/oauth/requests/" + programs::installed::percent_encode_segment(code) + "/deny", OJson::object());
}

std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> current_server_session(lib::App& app) {
    auto feature = app.states().get<sync::SyncFeature>();
    if (!feature) return std::nullopt;
    return feature->state().with([](const core::sync::SyncRecord& r) { return r.config.device_id; });
}

struct Registration {
    std::uint64_t seq = 0;
    std::shared_ptr<AnswerChannel> channel;
};

std::uint64_t login_user_changes(LoginState& s) {
    std::lock_guard lock(s.waiters_mutex);
    return s.user_changes;
}

// `user_changes`: the count read before the call read the token; a change of the user since ends the
// call ("unauthenticated"), since login_end_all ran before it could see this call.
std::expected<Registration, LoginError> login_call_register(LoginState& s, const std::string& program_id,
                                                            const std::string& code, std::uint64_t user_changes) {
    std::lock_guard lock(s.waiters_mutex);
    if (s.user_changes != user_changes) return std::unexpected(LoginError::unauthenticated);
    auto& times = s.request_times[program_id];
    const auto now = Clock::now();
    while (!times.empty() && now - times.front() >= k_rate_window) times.pop_front();
    if (times.size() >= k_rate_calls) return std::unexpected(LoginError::rate_limited);
    times.push_back(now);
    if (auto it = s.waiters.find(program_id); it != s.waiters.end()) it->second.channel->cancel(it->second.code == code);
    Registration r{++s.seq, std::make_shared<AnswerChannel>()};
    s.waiters[program_id] = {r.seq, code, r.channel};
    return r;
}

void login_call_release(LoginState& s, const std::string& program_id, std::uint64_t seq) {
    std::lock_guard lock(s.waiters_mutex);
    if (auto it = s.waiters.find(program_id); it != s.waiters.end() && it->second.seq == seq) s.waiters.erase(it);
}

void login_pending_finish(lib::App& app, std::uint64_t seq) {
    auto& s = login_state(app);
    std::vector<std::string> removed;
    {
        std::lock_guard lock(s.pending_mutex);
        for (auto it = s.pending.begin(); it != s.pending.end();) {
            if (it->second.seq == seq) {
                removed.push_back(it->first);
                it = s.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& id : removed) app.emit(shell::EventTarget::label("main"), "program-login:done", OJson(id));
}

LoginError approve_error(const LoginReply& r) {
    const auto e = r.body.is_object() && r.body.contains("error") && r.body["error"].is_string()
                       ? r.body["error"].get<std::string>()
                       : std::string();
    if (r.status == 401) return LoginError::unauthenticated;
    if (r.status == 403) return e == "user_cap_reached" ? LoginError::user_cap_reached : LoginError::unauthenticated;
    if (r.status == 404 || r.status == 409) return LoginError::code_not_found_or_expired;
    if (r.status == 429) return LoginError::rate_limited;
    return LoginError::server_error;
}

struct FlowInputs {
    LoginApi api;
    std::string code;
    OJson record;
    std::vector<std::string> requested;
    std::string program_id;
    std::string program_name;
    Clock::time_point deadline;
    std::shared_ptr<AnswerChannel> channel;
    std::uint64_t seq = 0;
};

LoginOutcome login_request_flow(lib::App& app, const FlowInputs& in) {
    auto& s = login_state(app);
    const auto id = login_request_id_new();
    OJson payload = OJson::object();
    payload["id"] = id;
    payload["programId"] = in.program_id;
    payload["programName"] = in.program_name;
    payload["request"] = in.record;
    payload["expiresAt"] = now_unix_ms() + 120'000;
    {
        std::lock_guard lock(s.pending_mutex);
        s.pending[id] = PendingLogin{true, payload, in.channel, in.seq};
    }
    std::optional<Clock::time_point> ack_until;
    if (app.windows().has_window("main")) {
        app.emit(shell::EventTarget::label("main"), "program-login:request", payload);
        ack_until = Clock::now() + k_ack_wait;
    }
    bool native_asked = false;
    auto ask_native = [&] {
        native_asked = true;
        k_log.info("[program-login] {}: kabuk penceresi yok, native onay", in.program_id);
        const auto d = login_consent_dialog(in.program_name, in.record, lib::ui_english());
        confirm::ConfirmTexts texts{d.title, d.message, d.approve_label, d.deny_label};
        std::vector<std::string> scopes;
        for (const auto& sc : in.requested)
            if (sc != "storage.folder") scopes.push_back(sc);
        // The answer comes back through the channel, on the thread that completes the question (which
        // must not wait); only a flow that ended meanwhile drops it.
        // A call that ended meanwhile (a newer call of the program, a sign-out, its deadline) closes
        // the question: no dialog stays up for a request that is over, holding the newer one back.
        std::weak_ptr<AnswerChannel> weak = in.channel;
        confirm::GiveUp give_up = [weak](std::function<void()> end) -> std::shared_ptr<void> {
            if (auto ch = weak.lock()) return ch->on_close(std::move(end));
            end();
            return nullptr;
        };
        confirm::confirm_ask(app, std::move(texts), k_native_limit, std::move(give_up))
            .on_ready([weak, scopes](const auto& answer) {
                if (auto ch = weak.lock())
                    ch->push_dialog_answer(AnswerMsg{std::nullopt, scopes, answer && *answer, nullptr});
            });
    };
    if (!ack_until) ask_native();
    for (;;) {
        AnswerMsg msg;
        const auto wake = in.channel->wait(in.deadline, native_asked ? std::nullopt : ack_until, msg);
        if (wake == AnswerChannel::Wake::AckTimeout) {
            ask_native();
            continue;
        }
        if (wake != AnswerChannel::Wake::Message) {
            if (!(wake == AnswerChannel::Wake::Cancelled && in.channel->handed_on())) login_request_deny(in.api, in.code);
            return {LoginOutcome::Kind::Denied, {}, {}};
        }
        if (!msg.approve) {
            login_request_deny(in.api, in.code);
            if (msg.reply) msg.reply->set("");
            return {LoginOutcome::Kind::Denied, {}, {}};
        }
        const auto granted = login_scopes_granted(in.requested, msg.scopes);
        OJson body = OJson::object();
        body["scopes"] = granted;
        if (msg.folderId && std::find(granted.begin(), granted.end(), "storage.folder") != granted.end())
            body["folderId"] = *msg.folderId;
        const auto reply = login_service_post(in.api, "/oauth/requests/" + programs::installed::percent_encode_segment(in.code) + "/approve", body);
        auto report = [&](std::string v) {
            if (msg.reply) msg.reply->set(std::move(v));
        };
        if (reply && reply->status >= 200 && reply->status <= 299) {
            report("");
            return {LoginOutcome::Kind::Approved, granted, {}};
        }
        if (reply && reply->status == 400 && reply->body.is_object() && reply->body.contains("error") &&
            (reply->body["error"] == "bad_folder" || reply->body["error"] == "folder_required")) {
            report(reply->body["error"].get<std::string>());
            continue;
        }
        const auto e = reply ? approve_error(*reply) : LoginError::server_error;
        report(std::string(login_error_code(e)));
        return LoginOutcome::failed(e);
    }
}

std::string uri_host(std::string_view uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto rest = uri.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string uri_path(std::string_view uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::string(uri);
    const auto rest = uri.substr(scheme + 3);
    const auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash, rest.find_first_of("?#", slash) - slash));
}

std::optional<std::string> uri_query(std::string_view uri) {
    const auto q = uri.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return std::string(uri.substr(q + 1, uri.find('#', q) - q - 1));
}

}  // namespace

void ReplySlot::set(std::string v) {
    {
        std::lock_guard lock(mutex);
        if (value) return;
        value = std::move(v);
    }
    cv.notify_all();
}

std::string ReplySlot::wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return value.has_value(); });
    return *value;
}

bool AnswerChannel::push_dialog_answer(AnswerMsg msg) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_queue.push_back(std::move(msg));
    m_cv.notify_all();
    return true;
}

bool AnswerChannel::push(AnswerMsg msg) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_closed || m_queue.size() < k_channel_room; });
    if (m_closed) return false;
    m_queue.push_back(std::move(msg));
    m_cv.notify_all();
    return true;
}

void AnswerChannel::acknowledge() {
    std::lock_guard lock(m_mutex);
    m_acked = true;
    m_cv.notify_all();
}

void AnswerChannel::cancel(bool same_request) {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    m_handed_on = m_handed_on || same_request;
    m_cv.notify_all();
}

bool AnswerChannel::handed_on() {
    std::lock_guard lock(m_mutex);
    return m_handed_on;
}

void AnswerChannel::close() {
    std::deque<AnswerMsg> left;
    std::vector<std::weak_ptr<std::function<void()>>> ends;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        left.swap(m_queue);
        ends.swap(m_on_close);
        m_cv.notify_all();
    }
    for (auto& m : left)
        if (m.reply) m.reply->set("not_found");
    for (const auto& weak : ends)
        if (auto end = weak.lock()) (*end)();
}

std::shared_ptr<void> AnswerChannel::on_close(std::function<void()> end) {
    auto held = std::make_shared<std::function<void()>>(std::move(end));
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            std::erase_if(m_on_close, [](const auto& w) { return w.expired(); });
            m_on_close.push_back(held);
            return held;
        }
    }
    (*held)();
    return held;
}

AnswerChannel::Wake AnswerChannel::wait(Clock::time_point deadline, std::optional<Clock::time_point> ack_until,
                                        AnswerMsg& out) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            out = std::move(m_queue.front());
            m_queue.pop_front();
            m_cv.notify_all();
            return Wake::Message;
        }
        if (m_cancelled) return Wake::Cancelled;
        const auto now = Clock::now();
        if (now >= deadline) return Wake::Deadline;
        if (ack_until && !m_acked && now >= *ack_until) return Wake::AckTimeout;
        m_cv.wait_until(lock, ack_until && !m_acked ? std::min(deadline, *ack_until) : deadline);
    }
}

LoginState& login_state(lib::App& app) {
    auto s = app.states().get<LoginState>();
    if (!s) {
        app.states().manage(std::make_shared<LoginState>());
        s = app.states().get<LoginState>();
    }
    return *s;
}

std::optional<LoginApi> login_api_base(lib::App& app) {
    auto ext = app.states().get<ext::ExtState>();
    if (!ext) return std::nullopt;
    LoginApi api;
    {
        std::lock_guard lock(ext->mutex);
        api.base = ext->api_base;
        api.token = ext->token;
    }
    while (!api.base.empty() && api.base.back() == '/') api.base.pop_back();
    if (api.base.empty() || api.token.empty()) return std::nullopt;
    api.base += "/api";
    // The user's token goes only to the service's own host.
    if (!core::sync::is_service_host(api.base)) return std::nullopt;
    return api;
}

LoginOutcome program_login_api(lib::App& app, const std::string& label, const std::string& method,
                               const std::string& uri, const std::string& body) {
    auto program_id = login_request_program_id(label, uri_host(uri), uri_path(uri));
    if (!program_id) return LoginOutcome::failed(program_id.error());
    if (method != "GET" && method != "POST") return LoginOutcome::failed(LoginError::method_not_allowed);
    auto code = login_user_code_from_request(method, uri_query(uri), body);
    if (!code) return LoginOutcome::failed(code.error());
    const auto installed = programs::installed::programs_list(app).get(*program_id);
    if (!installed) return LoginOutcome::failed(LoginError::not_installed);
    auto& s = login_state(app);
    const auto user_changes = login_user_changes(s);
    const auto api = login_api_base(app);
    if (!api) return LoginOutcome::failed(LoginError::unauthenticated);
    if (s.after_token_read) s.after_token_read();
    const auto reg = login_call_register(s, *program_id, *code, user_changes);
    if (!reg) return LoginOutcome::failed(reg.error());
    const auto& id = *program_id;

    // Program information, kept 120 s per service and program.
    const auto key = api->base + "|" + id;
    std::optional<LoginProgramInfo> info;
    {
        std::lock_guard lock(s.info_mutex);
        if (auto it = s.info.find(key); it != s.info.end() && Clock::now() - it->second.second < k_info_fresh)
            info = it->second.first;
    }
    if (!info) {
        const auto r = login_service_get(*api, "/programs/" + programs::installed::percent_encode_segment(id));
        if (r && r->status >= 200 && r->status <= 299) info = login_program_meta(r->body);
        else if (r && r->status == 404) info = LoginProgramInfo{};
        if (!info) {
            login_call_release(s, id, reg->seq);
            return LoginOutcome::failed(LoginError::server_error);
        }
        std::lock_guard lock(s.info_mutex);
        s.info[key] = {*info, Clock::now()};
    }
    const std::string name = info->name.value_or(installed->name.value_or(id));
    k_log.info("[program-login] {}: uygulama içi giriş onayı istendi", id);
    const auto device = current_server_session(app);

    auto outcome = [&]() -> LoginOutcome {
        if (!info->client_id) return LoginOutcome::failed(LoginError::no_login);
        const auto rec = login_service_get(*api, "/oauth/requests/" + programs::installed::percent_encode_segment(*code));
        if (!rec) return LoginOutcome::failed(LoginError::server_error);
        if (rec->status < 200 || rec->status > 299) {
            if (rec->status == 401 || rec->status == 403) return LoginOutcome::failed(LoginError::unauthenticated);
            if (rec->status == 404) return LoginOutcome::failed(LoginError::code_not_found_or_expired);
            if (rec->status == 429) return LoginOutcome::failed(LoginError::rate_limited);
            return LoginOutcome::failed(LoginError::server_error);
        }
        if (auto ok = login_request_matches(rec->body, *code, *info->client_id, now_unix_ms()); !ok) {
            if (ok.error() == LoginError::client_mismatch) {
                // The other client's id is the service's, not a secret of the user's.
                const auto found = rec->body.is_object() && rec->body.contains("client") && rec->body["client"].is_object() &&
                                           rec->body["client"].contains("clientId")
                                       ? rec->body["client"]["clientId"].dump()
                                       : std::string("(yok)");
                k_log.warn("[program-login] {}: istek başka istemcinin ({}), reddedildi", id, found);
            }
            return LoginOutcome::failed(ok.error());
        }
        AnswerMsg probe;
        if (reg->channel->wait(Clock::now(), std::nullopt, probe) == AnswerChannel::Wake::Cancelled) {
            if (!reg->channel->handed_on()) login_request_deny(*api, *code);
            return {LoginOutcome::Kind::Denied, {}, {}};
        }
        const auto requested = login_request_scope_ids(rec->body);
        if (login_grant_covers_scopes(rec->body)) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (device) headers.emplace_back("X-Velorn-Device", std::to_string(*device));
            const auto r = login_service_send(*api, "POST",
                                              api->base + "/oauth/requests/" + programs::installed::percent_encode_segment(*code) +
                                                  "/approve?silent=1",
                                              OJson::object(), std::move(headers));
            if (!r) return LoginOutcome::failed(LoginError::server_error);
            if (r->status >= 200 && r->status <= 299) return {LoginOutcome::Kind::AutoApproved, requested, {}};
            if (r->status == 401 || r->status == 403) return LoginOutcome::failed(LoginError::unauthenticated);
            if (r->status == 404) return LoginOutcome::failed(LoginError::code_not_found_or_expired);
            if (r->status == 409 && !(r->body.is_object() && r->body.contains("error") && r->body["error"] == "consent_required"))
                return LoginOutcome::failed(LoginError::code_not_found_or_expired);
            if (r->status == 429) return LoginOutcome::failed(LoginError::rate_limited);
            if (r->status != 409) return LoginOutcome::failed(LoginError::server_error);
            k_log.info("[program-login] {}: izin kapsamıyor (consent_required), onay penceresi", id);
        }
        return login_request_flow(app, FlowInputs{*api, *code, rec->body, requested, id, name,
                                                  Clock::now() + k_consent_for, reg->channel, reg->seq});
    }();
    reg->channel->close();
    login_pending_finish(app, reg->seq);
    login_call_release(s, id, reg->seq);
    if (outcome.kind == LoginOutcome::Kind::AutoApproved) {
        OJson ev = OJson::object();
        ev["programId"] = id;
        ev["programName"] = name;
        app.emit(shell::EventTarget::label("main"), "program-login:auto", ev);
    }
    const char* what = outcome.kind == LoginOutcome::Kind::Approved       ? "onaylandı"
                       : outcome.kind == LoginOutcome::Kind::AutoApproved ? "otomatik onaylandı"
                       : outcome.kind == LoginOutcome::Kind::Denied       ? "reddedildi"
                                                                          : nullptr;
    k_log.info("[program-login] {}: {}", id, what ? std::string(what) : std::string(login_error_code(outcome.error)));
    return outcome;
}

OJson login_pending_take(lib::App& app) {
    auto& s = login_state(app);
    OJson out = OJson::array();
    std::lock_guard lock(s.pending_mutex);
    for (auto& [id, p] : s.pending) {
        if (p.ack) {
            p.ack = false;
            p.answers->acknowledge();
        }
        out.push_back(p.payload);
    }
    return out;
}

void login_pending_ack(lib::App& app, const std::string& id) {
    auto& s = login_state(app);
    std::lock_guard lock(s.pending_mutex);
    if (auto it = s.pending.find(id); it != s.pending.end() && it->second.ack) {
        it->second.ack = false;
        it->second.answers->acknowledge();
    }
}

void login_end_all(lib::App& app) {
    auto& s = login_state(app);
    std::vector<std::shared_ptr<AnswerChannel>> channels;
    {
        std::lock_guard lock(s.waiters_mutex);
        ++s.user_changes;
        for (const auto& [program, waiter] : s.waiters) channels.push_back(waiter.channel);
    }
    for (const auto& channel : channels) {
        // Emptied first: a flow waking between the two steps finds no answer to take, then the cancel.
        channel->close();
        channel->cancel(false);
    }
}

std::string login_answer(lib::App& app, const std::string& id, AnswerMsg msg) {
    std::shared_ptr<AnswerChannel> channel;
    {
        auto& s = login_state(app);
        std::lock_guard lock(s.pending_mutex);
        auto it = s.pending.find(id);
        if (it == s.pending.end()) return "not_found";
        channel = it->second.answers;
    }
    auto reply = std::make_shared<ReplySlot>();
    msg.reply = reply;
    if (!channel->push(std::move(msg))) return "not_found";
    return reply->wait();
}

}  // namespace velorn::app::programs::login
