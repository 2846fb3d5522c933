#include "app/src/lib/host_confirm.hpp"

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>

#include "app/src/confirm/broker_state.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::lib {
namespace {

struct Question {
    explicit Question(boost::asio::io_context& io) : timer(io) {}

    std::mutex mutex;  // guards the three below
    std::optional<core::ctx::Completer<bool>> done;
    bool started = false;
    std::uint64_t ticket = 0;
    boost::asio::steady_timer timer;

    void answer(bool ok) {
        std::lock_guard lock(mutex);
        if (done) {
            done->set(ok);
            done.reset();
        }
    }
};

shell::MessageDialogSpec::Kind dialog_kind(const std::string& kind) {
    if (kind == "warning") return shell::MessageDialogSpec::Kind::Warning;
    if (kind == "error") return shell::MessageDialogSpec::Kind::Error;
    return shell::MessageDialogSpec::Kind::Info;
}

}  // namespace

core::ctx::Pending<bool> host_confirm(App& app, core::ctx::ConfirmPrompt prompt) {
    auto broker = app.states().get<confirm::ConfirmBrokerState>();
    if (!broker) return core::ctx::Pending<bool>::ready(false);
    auto q = std::make_shared<Question>(app.runtime().io());
    q->done.emplace();
    core::ctx::Pending<bool> result = q->done->pending();

    shell::MessageDialogSpec spec{prompt.title, prompt.message, prompt.confirm_label, prompt.cancel_label,
                                  dialog_kind(prompt.kind)};
    q->timer.expires_after(std::chrono::seconds(prompt.timeout_secs));
    q->timer.async_wait([q, broker](const boost::system::error_code& ec) {
        if (ec) return;
        q->answer(false);
        std::lock_guard lock(q->mutex);
        if (!q->started) broker->withdraw(q->ticket);
    });
    const std::uint64_t ticket = broker->enter([&app, q, spec](confirm::ConfirmBrokerState::Release release) {
        {
            std::lock_guard lock(q->mutex);
            if (!q->done) {  // timed out while waiting for the gate
                release();
                return;
            }
            q->started = true;
        }
        app.main_thread().post([&app, q, spec, release] {
            app.dialogs().message(spec, [q, release](bool ok) {
                q->answer(ok);
                q->timer.cancel();
                release();
            });
        });
    });
    {
        std::lock_guard lock(q->mutex);
        q->ticket = ticket;
    }
    return result;
}

}  // namespace velorn::app::lib
