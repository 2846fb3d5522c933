#include "app/src/confirm/broker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/src/confirm/broker_state.hpp"
#include "app/src/kvm/remote_input.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/app_gate.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/random_id.hpp"

namespace velorn::app::confirm {
namespace {

constexpr log::Target k_log{"app_lib::confirm"};

std::atomic<int> g_open_dialogs{0};

// One dialog on screen. It counts until its answer comes or its wait is abandoned, whichever is first.
class DialogCount {
  public:
    DialogCount() { g_open_dialogs.fetch_add(1); }
    ~DialogCount() { end(); }
    DialogCount(const DialogCount&) = delete;
    DialogCount& operator=(const DialogCount&) = delete;
    void end() {
        if (m_counted.exchange(false)) g_open_dialogs.fetch_sub(1);
    }

  private:
    std::atomic<bool> m_counted{true};
};

// A yes/no answer that reads as no when its producer is dropped unanswered.
class Answer {
  public:
    Answer() : m_pending(m_done.pending()) {}
    ~Answer() { m_done.set(false); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    void set(bool ok) { m_done.set(ok); }
    const core::ctx::Pending<bool>& pending() const { return m_pending; }

  private:
    core::ctx::Completer<bool> m_done;
    core::ctx::Pending<bool> m_pending;
};

// Whatever a caller put into its texts, the dialog shows no character that would not show as itself
// (dialog_text: a NUL would end the text before its warning); only the body keeps its line feeds.
// While a peer's input is injected here, a click on the confirm button may be the peer's: the dialog
// stays open until the input is this computer's own again, and says so; the cancel button still answers.
shell::MessageDialogSpec dialog_spec(const ConfirmTexts& t) {
    return {dialog_text(t.title),
            dialog_text(t.body, true),
            dialog_text(t.confirm),
            dialog_text(t.cancel),
            t.severity == Severity::Error ? shell::MessageDialogSpec::Kind::Error
                                          : shell::MessageDialogSpec::Kind::Warning,
            [] { return kvm::kvm_input_injected_here(); },
            std::string(lib::ui_text("Klavye ve fare başka bir cihazdan kullanılırken onay verilemez",
                                     "Approval cannot be given while another device drives the keyboard and mouse"))};
}

// What the questions reach the application through: the exit closes it, and a question that would
// show its dialog afterwards answers no.
struct ConfirmGate : lib::AppGate {
    using lib::AppGate::AppGate;
};

std::shared_ptr<ConfirmGate> confirm_gate(lib::App& app) {
    if (auto gate = app.states().get<ConfirmGate>()) return gate;
    app.states().manage(std::make_shared<ConfirmGate>(app));  // a gate another call kept first wins
    return app.states().get<ConfirmGate>();
}

// Posts the dialog to the user-interface thread; `done` gets the answer there (false when the dialog
// cannot be shown, or the application exits first). Counted in open_dialog_count until `done` runs or
// the count is ended.
void show_dialog(lib::App& app, const ConfirmTexts& texts, std::shared_ptr<DialogCount> count,
                 std::function<void(bool)> done) {
    auto spec = dialog_spec(texts);
    auto gate = confirm_gate(app);
    app.main_thread().post([gate, spec = std::move(spec), count = std::move(count), done = std::move(done)] {
        const bool shown = gate->with([&](lib::App& a) {
            a.dialogs().message(spec, [count, done](bool ok) {
                count->end();
                done(ok);
            });
        });
        if (shown) return;
        count->end();
        done(false);
    });
}

// One question through the dialog gate, with a deadline covering the wait for the gate and the dialog.
class Question : public std::enable_shared_from_this<Question> {
  public:
    Question(lib::App& app, std::shared_ptr<ConfirmBrokerState> broker, ConfirmTexts texts, bool bring_forward)
        : m_gate(confirm_gate(app)),
          m_broker(std::move(broker)),
          m_texts(std::move(texts)),
          m_bring_forward(bring_forward),
          m_timer(app.runtime().io()) {}

    core::ctx::Pending<bool> start(std::chrono::milliseconds timeout, const GiveUp& give_up) {
        auto self = shared_from_this();
        auto pending = m_answer.pending();
        m_timer.expires_after(timeout);
        m_timer.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->on_deadline();
        });
        const std::uint64_t ticket =
            m_broker->enter([self](ConfirmBrokerState::Release release) { self->on_gate(std::move(release)); });
        {
            std::lock_guard lock(m_mutex);
            m_ticket = ticket;
        }
        if (give_up) {
            auto hook = give_up([weak = weak_from_this()] {
                if (auto q = weak.lock()) q->on_give_up();
            });
            std::lock_guard lock(m_mutex);
            if (m_open) m_give_up = std::move(hook);
        }
        return pending;
    }

  private:
    void on_gate(ConfirmBrokerState::Release release) {
        bool open;
        {
            std::lock_guard lock(m_mutex);
            open = m_open;
            if (open) {
                m_started = true;
                m_release = std::move(release);
                m_count = std::make_shared<DialogCount>();
            }
        }
        if (!open) {  // timed out while waiting for the gate: no dialog
            release();
            return;
        }
        auto self = shared_from_this();
        const bool posted = m_gate->with([&](lib::App& app) { app.main_thread().post([self] { self->show(); }); });
        if (!posted) finish(false);  // the application exits: no dialog
    }

    // On the user-interface thread.
    void show() {
        auto self = shared_from_this();
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) return;  // the deadline passed before the dialog could be shown
        }
        std::function<void()> close;
        const bool shown = m_gate->with([&](lib::App& app) {
            if (m_bring_forward) bring_main_window_forward(app);
            close = app.dialogs().message_closable(dialog_spec(m_texts), [self](bool ok) {
                self->finish(ok);
                boost::asio::post(self->m_timer.get_executor(), [self] { self->m_timer.cancel(); });
            });
        });
        if (!shown) {
            finish(false);  // the application exits: no dialog
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_open) {
                m_close = std::move(close);
                return;
            }
        }
        if (m_given_up && close) close();  // given up while the dialog was being shown
    }

    // The caller gave up: the answer is no now, and the dialog closes (or never shows).
    void on_give_up() {
        bool withdraw;
        std::uint64_t ticket;
        std::function<void()> close;
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) return;
            m_given_up = true;
            withdraw = !m_started;
            ticket = m_ticket;
            close = std::move(m_close);
        }
        if (withdraw) m_broker->withdraw(ticket);
        finish(false);
        boost::asio::post(m_timer.get_executor(), [self = shared_from_this()] { self->m_timer.cancel(); });
        if (close) close();
    }

    void on_deadline() {
        bool withdraw;
        std::uint64_t ticket;
        {
            std::lock_guard lock(m_mutex);
            withdraw = !m_started;
            ticket = m_ticket;
        }
        if (withdraw) m_broker->withdraw(ticket);
        finish(false);
    }

    // The first answer wins; it ends the dialog's count and frees the gate, even when a timed-out
    // dialog is still on screen (its later answer is ignored).
    void finish(bool ok) {
        ConfirmBrokerState::Release release;
        std::shared_ptr<DialogCount> count;
        std::shared_ptr<void> give_up;
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) return;
            m_open = false;
            release = std::move(m_release);
            count = std::move(m_count);
            give_up = std::move(m_give_up);
            m_close = nullptr;
        }
        if (count) count->end();
        if (release) release();
        m_answer.set(ok);
    }

    std::shared_ptr<ConfirmGate> m_gate;
    std::shared_ptr<ConfirmBrokerState> m_broker;
    ConfirmTexts m_texts;
    bool m_bring_forward;
    boost::asio::steady_timer m_timer;  // touched only on the runtime
    Answer m_answer;

    std::mutex m_mutex;  // guards the members below
    bool m_open = true;
    bool m_started = false;
    std::uint64_t m_ticket = 0;
    ConfirmBrokerState::Release m_release;
    std::shared_ptr<DialogCount> m_count;
    std::shared_ptr<void> m_give_up;  // the caller's hook, dropped once answered
    std::function<void()> m_close;    // closes the dialog on screen
    std::atomic<bool> m_given_up{false};
};

core::ctx::Pending<bool> ask_gated(lib::App& app, std::shared_ptr<ConfirmBrokerState> broker, ConfirmTexts texts,
                                   std::chrono::milliseconds timeout, bool bring_forward, const GiveUp& give_up) {
    auto q = std::make_shared<Question>(app, std::move(broker), std::move(texts), bring_forward);
    return q->start(timeout, give_up);
}

// A caller of a shared question leaves it when it gives up; its hook is kept until the answer comes.
// One without a way to give up holds the question until then.
void ask_shared(const std::shared_ptr<Askers>& askers, const core::ctx::Pending<bool>& answer,
                const GiveUp& give_up) {
    if (!give_up) return;
    auto left = std::make_shared<std::atomic<bool>>(false);
    auto hook = give_up([askers, left] {
        if (!left->exchange(true)) askers->leave();
    });
    answer.on_ready([hook](const core::ctx::Joined<bool>&) {});
}

}  // namespace

int open_dialog_count() { return g_open_dialogs.load(); }

core::ctx::Pending<bool> confirm_dialog(lib::App& app, const ConfirmTexts& texts) {
    auto answer = std::make_shared<Answer>();
    auto pending = answer->pending();
    show_dialog(app, texts, std::make_shared<DialogCount>(), [answer](bool ok) { answer->set(ok); });
    return pending;
}

core::ctx::Pending<bool> confirm_ask(lib::App& app, ConfirmTexts texts, std::chrono::milliseconds timeout,
                                     GiveUp give_up) {
    auto broker = app.states().get<ConfirmBrokerState>();
    if (!broker) return core::ctx::Pending<bool>::ready(false);
    return ask_gated(app, std::move(broker), std::move(texts), timeout, true, give_up);
}

core::ctx::Pending<bool> confirm_ask_job(lib::App& app, std::string kind, nlohmann::ordered_json data,
                                         std::chrono::milliseconds timeout, GiveUp give_up) {
    auto broker = app.states().get<ConfirmBrokerState>();
    if (!broker || !app.windows().has_window(lib::k_main_label)) {
        k_log.warn("onay: ana pencere yok, reddedildi ({})", kind);
        return core::ctx::Pending<bool>::ready(false);
    }
    const auto timeout_secs = static_cast<std::uint64_t>(timeout.count() / 1000);
    ConfirmTexts texts = job_confirm_text(kind, nlohmann::json(data), timeout_secs, lib::ui_english());

    ConfirmRequest request;
    request.id = random_hex_id();
    request.kind = kind;
    request.timeout_secs = timeout_secs;
    request.expires_at = app.clock().unix_millis() + timeout.count();
    request.data = std::make_shared<const nlohmann::ordered_json>(std::move(data));
    const std::string id = request.id;
    const nlohmann::ordered_json announced = write_confirm_request(request);

    auto answer = std::make_shared<Answer>();
    GiveUp question_give_up = give_up;
    // Two connections to one new server ask about the same key, and one answer serves both; the
    // question is given up only once both have given up. A job is never run on another job's approval,
    // however alike the two look.
    if (kind != "ssh_host_key") {
        broker->add(std::move(request));
    } else {
        auto askers = std::make_shared<Askers>();
        if (auto joined = broker->add_or_join(std::move(request), answer->pending(), askers)) {
            k_log.info("onay: açık soruya katıldı ({})", kind);
            ask_shared(joined->askers, joined->answer, give_up);
            return joined->answer;
        }
        question_give_up = [askers](std::function<void()> end) {
            askers->on_all_left(std::move(end));
            return std::shared_ptr<void>();
        };
        ask_shared(askers, answer->pending(), give_up);
    }

    bring_main_window_forward(app);
    app.emit(shell::EventTarget::label(lib::k_main_label), "security:confirm", announced);
    auto asked = ask_gated(app, broker, std::move(texts), timeout, false, question_give_up);
    asked.on_ready([gate = confirm_gate(app), broker, id, answer](const core::ctx::Joined<bool>& ok) {
        broker->remove(id);
        gate->with([&](lib::App& a) {
            a.emit(shell::EventTarget::label(lib::k_main_label), "security:confirm-closed", id);
        });
        answer->set(ok.value_or(false));
    });
    return answer->pending();
}

void bring_main_window_forward(lib::App& app) { lib::show_main_window(app); }

void confirm_exit(lib::App& app) {
    if (!confirm_gate(app)->close(k_confirm_exit_wait))
        k_log.warn("çıkış: onay soruları {} ms içinde bırakılmadı",
                   std::chrono::milliseconds(k_confirm_exit_wait).count());
}

}  // namespace velorn::app::confirm
