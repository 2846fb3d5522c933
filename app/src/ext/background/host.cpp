#include "app/src/ext/background/host.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>

#include "app/src/ext/background/watchdog.hpp"
#include "app/src/ext/background/js/engine.hpp"
#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/os_error_text.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ext/package_path.hpp"
#include "core/src/fs/state_file.hpp"
#include "web/assets.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::qjs"};

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;

const std::string k_too_many_calls =
    R"({"ok":false,"error":{"code":"too_many_calls","message":"Aynı anda en çok )" +
    std::to_string(k_bg_pending_calls_max) + R"( çağrı bekleyebilir"}})";

std::string refusal_text(std::string_view code, std::string_view message) {
    OJson j = OJson::object();
    j["ok"] = false;
    j["error"] = OJson{{"code", code}, {"message", message}};
    return j.dump();
}

// A posted step for the host, dropped once the host has gone.
class HostMail {
  public:
    explicit HostMail(asio::io_context& io) : m_io(&io) {}
    template <class F>
    void post(F f) {
        std::lock_guard lock(m_mutex);
        if (m_io) asio::post(*m_io, std::move(f));
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_io = nullptr;
    }

  private:
    std::mutex m_mutex;
    asio::io_context* m_io;
};

// The invocation's outcome as its caller gets it.
BgReply invocation_reply(const std::expected<std::string, std::string>& outcome) {
    if (!outcome) return bridge_fail("dependency_error", outcome.error());
    const OJson v = parse_ordered_json_or_discarded(*outcome);
    if (v.is_discarded()) return bridge_fail("dependency_error", "geçersiz yanıt");
    if (v.is_object()) {
        auto ok = v.find("ok");
        if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = v.find("result");
            return result == v.end() ? OJson(nullptr) : *result;
        }
        auto error = v.find("error");
        if (error != v.end() && error->is_object()) {
            auto code = error->find("code");
            auto message = error->find("message");
            return bridge_fail(code != error->end() && code->is_string() ? code->get<std::string>() : "dependency_error",
                               message != error->end() && message->is_string() ? message->get<std::string>()
                                                                                 : "Bağımlılık hata verdi");
        }
    }
    return bridge_fail("dependency_error", "Bağımlılık hata verdi");
}

std::expected<std::string, std::string> read_entry(const InstallEntry& record, const std::string& entry) {
    const auto path = record.package_dir / entry;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(entry + " okunamadı: " + lib::os_error_text(ec.value()));
    if (size > k_bg_entry_max) return std::unexpected(entry + " okunamadı: dosya çok büyük");
    // The bound again while reading: the file may have grown since its size was looked at.
    auto text = core::fs::read_file(path, {.max_bytes = k_bg_entry_max});
    if (!text && text.error().code == "too_large") return std::unexpected(entry + " okunamadı: dosya çok büyük");
    if (!text) return std::unexpected(entry + " okunamadı: " + text.error().text());
    if (!is_utf8(*text)) return std::unexpected(entry + " okunamadı: geçerli UTF-8 değil");
    return std::move(*text);
}

class Host final : public JsHostFunctions {
  public:
    Host(lib::App& app, InstallEntry record, std::shared_ptr<BgInbox> inbox, std::shared_ptr<BgHostLink> link,
         std::shared_ptr<ExtBgStatus> status)
        : m_app(app), m_record(std::move(record)), m_inbox(std::move(inbox)), m_link(std::move(link)),
          m_status(std::move(status)), m_mail(std::make_shared<HostMail>(m_io)) {}

    // The host task: start-up, the inbox loop and the end. A failure's text, or none for a clean end.
    std::optional<std::string> run();

    void call(JsPromiseId promise, JsCallText text) override;
    bool call_room() const override { return m_pending_calls < k_bg_pending_calls_max; }
    bool args_room(std::size_t units) const override { return units <= k_bg_pending_args_max - m_pending_args; }
    // A woken sleep keeps its place until its promise settles.
    bool sleep_room() const override { return m_sleeps.size() + m_woken < k_bg_pending_sleeps_max; }
    void sleep(JsPromiseId promise, std::uint32_t ms, std::optional<std::uint64_t> tag) override;
    void wake(std::uint64_t tag) override;
    void log(std::string text) override { k_log.info("[ext {}] {}", m_id, text); }

  private:
    enum class Wait { None, Sdk, Entry };
    // One invocation whose promise has not settled yet.
    struct PendingInvoke {
        std::shared_ptr<BgReplySlot> reply;
        std::unique_ptr<asio::steady_timer> timer;
    };

    void mark() { m_control.resume_mark_ms.store(js_run_clock_ms()); }
    void finish(std::optional<std::string> failure) {
        if (m_done) return;
        m_done = true;
        m_failure = std::move(failure);
        m_io.stop();
    }
    // After script code ran: its jobs, then whatever comes next.
    void settle_and_go_on();
    void publish_failure(const std::optional<std::string>& failure);
    void go_on();
    bool waiting_settled();
    void start_invoke(BgInvoke invoke);
    void answer_invoke(JsPromiseId promise, BgReply reply);
    void answer_settled_invokes();
    // Why the script cannot go on (memory, a killed job), if it cannot.
    std::optional<std::string> script_broken() const;
    void event_step(const std::string& name, const std::string& payload_json);
    void finish_call(JsPromiseId promise, std::size_t arg_units, const core::ctx::Joined<BridgeOutcome>& joined);
    std::optional<std::string> start_up();
    void teardown();

    lib::App& m_app;
    InstallEntry m_record;
    std::string m_id;
    std::shared_ptr<BgInbox> m_inbox;
    std::shared_ptr<BgHostLink> m_link;
    std::shared_ptr<ExtBgStatus> m_status;
    asio::io_context m_io{1};
    std::shared_ptr<HostMail> m_mail;
    JsControl m_control;
    std::unique_ptr<JsEngine> m_engine;
    std::map<JsPromiseId, std::unique_ptr<asio::steady_timer>> m_sleeps;
    std::map<std::uint64_t, JsPromiseId> m_sleep_tags;  // tag -> its latest pending sleep
    std::size_t m_woken = 0;  // sleeps ended by a wake whose promise has not settled yet
    std::size_t m_pending_calls = 0;
    std::size_t m_pending_args = 0;  // argument units of the pending calls

    Wait m_wait = Wait::None;
    JsPromiseId m_wait_promise = 0;
    std::map<JsPromiseId, PendingInvoke> m_invokes;
    bool m_in_step = false;

    bool m_done = false;
    std::optional<std::string> m_failure;
};

void Host::call(JsPromiseId promise, JsCallText text) {
    std::string refusal;
    if (text.no_room) {
        refusal = k_too_many_calls;
    } else if (text.method_too_long) {
        refusal = refusal_text("bad_request", "yöntem adı en çok 128 bayt");
    } else if (text.args_too_large) {
        refusal = refusal_text("too_large", "çağrı argümanları en çok 32 MB");
    } else if (text.args_over_budget) {
        refusal = refusal_text("too_large", "bekleyen çağrıların argümanları birlikte en çok 64 MB");
    }
    // A call is held from here (its texts queued on the loop) until its answer: the script's calls in
    // one run of its code count at once, not only once the loop reaches them.
    if (refusal.empty()) {
        ++m_pending_calls;
        m_pending_args += text.args_units;
    }
    // The call task runs on the host's loop, after the script's own call has returned.
    asio::post(m_io, [this, promise, refusal = std::move(refusal), text = std::move(text)]() mutable {
        if (m_done) return;
        if (!refusal.empty()) {
            m_engine->resolve_text(promise, refusal);
            settle_and_go_on();
            return;
        }
        OJson args = parse_ordered_json_or_discarded(text.args_json);
        if (args.is_discarded()) args = nullptr;
        auto pending = ext_background_call(m_app, m_id, std::move(text.method), std::move(args));
        // The answer comes back through the loop; a host that has gone drops it with its slot.
        pending.on_ready([mail = m_mail, this, promise, units = text.args_units](
                             const core::ctx::Joined<BridgeOutcome>& joined) {
            mail->post([this, promise, units, joined] { finish_call(promise, units, joined); });
        });
    });
}

void Host::finish_call(JsPromiseId promise, std::size_t arg_units, const core::ctx::Joined<BridgeOutcome>& joined) {
    --m_pending_calls;
    m_pending_args -= arg_units;
    if (m_done) return;
    const BridgeOutcome outcome = joined ? *joined : BridgeOutcome(bridge_fail("error", joined.error().what));
    mark();
    m_engine->resolve_text(promise, bridge_envelope(outcome));
    settle_and_go_on();
}

void Host::sleep(JsPromiseId promise, std::uint32_t ms, std::optional<std::uint64_t> tag) {
    auto timer = std::make_unique<asio::steady_timer>(m_io, std::chrono::milliseconds(ms));
    timer->async_wait([this, promise, tag](const boost::system::error_code& ec) {
        if (ec || m_done) return;
        m_sleeps.erase(promise);
        if (tag) {
            const auto it = m_sleep_tags.find(*tag);
            if (it != m_sleep_tags.end() && it->second == promise) m_sleep_tags.erase(it);
        }
        mark();
        m_engine->resolve_undefined(promise);
        settle_and_go_on();
    });
    m_sleeps.emplace(promise, std::move(timer));
    if (tag) m_sleep_tags.insert_or_assign(*tag, promise);
}

void Host::wake(std::uint64_t tag) {
    const auto it = m_sleep_tags.find(tag);
    if (it == m_sleep_tags.end()) return;
    const JsPromiseId promise = it->second;
    m_sleep_tags.erase(it);
    // Dropping the timer aborts its wait; the promise settles once the running script step is over.
    if (m_sleeps.erase(promise) == 0) return;
    ++m_woken;
    asio::post(m_io, [this, promise] {
        --m_woken;
        if (m_done) return;
        mark();
        m_engine->resolve_undefined(promise);
        settle_and_go_on();
    });
}

void Host::settle_and_go_on() {
    m_engine->run_jobs();
    if (auto broken = script_broken()) {
        finish(std::move(broken));
        return;
    }
    go_on();
}

std::optional<std::string> Host::script_broken() const {
    if (m_engine->out_of_memory()) return std::string(k_js_out_of_memory);
    if (m_engine->job_interrupted()) return std::string(k_js_interrupted);
    return std::nullopt;
}

void Host::event_step(const std::string& name, const std::string& payload_json) {
    mark();
    if (auto failed = m_engine->emit(name, payload_json)) {
        k_log.warn("[ext {}] uzantı olayı hata verdi: {}", m_id, *failed);
    }
    m_engine->run_jobs();
}

void Host::start_invoke(BgInvoke invoke) {
    mark();
    auto promise = m_engine->invoke(invoke.name, invoke.args_json);
    m_engine->run_jobs();
    if (!promise) {
        invoke.reply->answer(bridge_fail("dependency_error", promise.error()));
        return;
    }
    // The host goes on with its inbox while the promise is pending: one exposed function that never
    // settles must not hold every other call and event behind it. Its place is kept for a bounded
    // time only.
    const JsPromiseId id = *promise;
    auto timer = std::make_unique<asio::steady_timer>(m_io, k_bg_invoke_wait);
    timer->async_wait([this, id](const boost::system::error_code& ec) {
        if (ec || m_done || !m_invokes.contains(id)) return;
        k_log.warn("[ext {}] açılan işlev {} sn içinde bitmedi", m_id, k_bg_invoke_wait.count());
        answer_invoke(id, bridge_fail("timeout", "Bağımlılık 60 sn içinde yanıt vermedi"));
        go_on();
    });
    m_invokes.emplace(id, PendingInvoke{std::move(invoke.reply), std::move(timer)});
}

void Host::answer_invoke(JsPromiseId promise, BgReply reply) {
    const auto it = m_invokes.find(promise);
    if (it == m_invokes.end()) return;
    if (it->second.reply) it->second.reply->answer(std::move(reply));
    m_invokes.erase(it);
    m_engine->forget(promise);
}

void Host::answer_settled_invokes() {
    for (auto it = m_invokes.begin(); it != m_invokes.end();) {
        const JsPromiseId id = it->first;
        ++it;  // answer_invoke erases the entry
        const JsSettled state = m_engine->settled(id);
        if (state == JsSettled::Pending) continue;
        auto text = state == JsSettled::Fulfilled
                        ? m_engine->fulfilled_string(id)
                        : std::expected<std::string, std::string>(std::unexpect, m_engine->rejection_text(id));
        answer_invoke(id, invocation_reply(text));
    }
}

// The awaited promise settled: the step that waited for it goes on. False while it is pending.
bool Host::waiting_settled() {
    const JsSettled state = m_engine->settled(m_wait_promise);
    if (state == JsSettled::Pending) return false;
    const Wait wait = m_wait;
    if (state == JsSettled::Rejected) {
        finish(m_engine->rejection_text(m_wait_promise));
        return true;
    }
    m_engine->forget(m_wait_promise);
    m_wait = Wait::None;
    if (wait == Wait::Sdk) {
        mark();
        auto entry = m_engine->evaluate_entry();
        if (!entry) {
            finish(entry.error());
            return true;
        }
        m_engine->run_jobs();
        m_wait = Wait::Entry;
        m_wait_promise = *entry;
        return true;
    }
    // The entry has run: the host serves from now on.
    k_log.info("[ext {}] arka plan başladı", m_id);
    if (!m_record.copy_of && manifest_wants_app_started(m_record.manifest ? &*m_record.manifest : nullptr))
        event_step("app.started", "null");
    return true;
}

void Host::go_on() {
    if (m_done || m_in_step) return;
    m_in_step = true;
    while (!m_done) {
        if (auto broken = script_broken()) {
            finish(std::move(broken));
            break;
        }
        if (m_control.stop.load()) {
            k_log.info("[ext {}] arka plan durduruldu", m_id);
            finish(std::nullopt);
            break;
        }
        if (m_wait != Wait::None) {
            // A stop ends a host that waits for a promise; everything queued behind it is dropped.
            if (m_inbox->stop_pending()) {
                k_log.info("[ext {}] arka plan durduruldu", m_id);
                finish(std::nullopt);
                break;
            }
            if (!waiting_settled()) break;
            continue;
        }
        answer_settled_invokes();
        // Invocations pending at once are bounded: past that the inbox waits for one to settle.
        if (m_invokes.size() >= k_bg_invokes_pending_max) {
            if (m_inbox->stop_pending()) {
                k_log.info("[ext {}] arka plan durduruldu", m_id);
                finish(std::nullopt);
            }
            break;
        }
        auto message = m_inbox->take();
        if (!message) {
            if (m_inbox->closed_and_empty()) {
                k_log.info("[ext {}] arka plan durduruldu", m_id);
                finish(std::nullopt);
            }
            break;
        }
        if (auto* e = std::get_if<BgEvent>(&*message)) {
            event_step(e->name, e->payload_json);
        } else if (auto* inv = std::get_if<BgInvoke>(&*message)) {
            start_invoke(std::move(*inv));
        } else {
            k_log.info("[ext {}] arka plan durduruldu", m_id);
            finish(std::nullopt);
        }
    }
    m_in_step = false;
}

std::optional<std::string> Host::start_up() {
    const core::ext::Manifest* manifest = m_record.manifest ? &*m_record.manifest : nullptr;
    if (!manifest || !manifest->entry.background) return std::string("background yok");
    const std::string entry = *manifest->entry.background;
    if (!core::ext::package_path_ok(entry)) return std::string("geçersiz background yolu");
    auto source = read_entry(m_record, entry);
    if (!source) return source.error();
    m_id = m_record.id;
    auto engine = JsEngine::create(*this, m_control, JsLimits{});
    if (!engine) return engine.error();
    m_engine = std::move(*engine);
    mark();
    bg_watchdog_add(m_control, *m_engine);
    m_link->attach(&m_control, m_engine.get());
    if (auto failed = m_engine->compile(ext_bg_sdk_text(), entry, *source)) return failed;
    if (auto failed = m_engine->install_host_functions()) return failed;
    mark();
    auto sdk = m_engine->evaluate_sdk();
    if (!sdk) return sdk.error();
    m_engine->run_jobs();
    m_wait = Wait::Sdk;
    m_wait_promise = *sdk;
    return std::nullopt;
}

void Host::teardown() {
    m_mail->close();
    m_inbox->close_reader();
    for (auto& [id, invoke] : m_invokes)
        if (invoke.reply) invoke.reply->drop();
    m_invokes.clear();
    m_sleeps.clear();
    m_sleep_tags.clear();
    if (m_engine) {
        m_link->detach();
        bg_watchdog_remove(m_control);
    }
    // Handlers still queued (answers of bridge calls) go without running.
    m_io.restart();
    m_io.poll();
    m_engine.reset();
}

// The failure goes to the status before the inbox closes: a caller whose message the closed inbox
// refuses then finds why the host ended.
void Host::publish_failure(const std::optional<std::string>& failure) {
    if (!failure || !m_status) return;
    std::lock_guard lock(m_status->mutex);
    m_status->error = *failure;
}

std::optional<std::string> Host::run() {
    m_id = m_record.id;
    if (auto failed = start_up()) {
        publish_failure(failed);
        teardown();
        return failed;
    }
    m_inbox->set_waker([mail = m_mail, this] { mail->post([this] { go_on(); }); });
    go_on();
    if (!m_done) {
        auto guard = asio::make_work_guard(m_io);
        m_io.run();
    }
    m_inbox->set_waker(nullptr);
    publish_failure(m_failure);
    teardown();
    return m_failure;
}

}  // namespace

void BgHostLink::attach(JsControl* control, JsEngine* engine) {
    std::lock_guard lock(m_mutex);
    m_control = control;
    m_engine = engine;
    if (m_stopped) {
        control->stop.store(true);
        engine->interrupt();
    }
}

void BgHostLink::detach() {
    std::lock_guard lock(m_mutex);
    m_control = nullptr;
    m_engine = nullptr;
}

void BgHostLink::stop_now() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    if (!m_control) return;
    m_control->stop.store(true);
    m_engine->interrupt();
}

bool manifest_wants_app_started(const core::ext::Manifest* manifest) {
    if (!manifest) return false;
    for (const auto& t : manifest->triggers)
        if (t.form == core::ext::Trigger::Form::Event && t.value == "app.started") return true;
    return false;
}

std::string_view ext_bg_sdk_text() {
    static const std::string_view text = [] {
        auto sdk = web::find_asset("ext/sdk.js");
        return sdk ? std::string_view(reinterpret_cast<const char*>(sdk->bytes.data()), sdk->bytes.size())
                   : std::string_view();
    }();
    return text;
}

void ext_bg_thread(BgHostStart start) {
    const std::string id = start.record.id;
    std::optional<std::string> failure;
    {
        Host host(*start.app, std::move(start.record), start.inbox, start.link, start.status);
        failure = host.run();
    }
    {
        std::lock_guard lock(start.status->mutex);
        start.status->running = false;
        if (failure) {
            k_log.warn("[ext {}] arka plan durdu: {}", id, *failure);
            start.status->error = *failure;
        }
    }
    if (start.on_end) start.on_end();
}

}  // namespace velorn::app::ext
