#pragma once
// Program sign-in: a program's page sends a user code to "/.well-known/velorn-login" of its own view;
// the request is looked up at the service as the signed-in user, checked against the calling
// program's sign-in client, and approved silently (when the user's grant already covers it) or after
// the user's consent: first offered to the front end ("program-login:request", acknowledged within
// 4 s), else asked in a native dialog. One call per program is current; a newer one denies the older
// request, unless it is for the same code. Blocking: a call runs on the blocking pool and waits up to 120 s for the user.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/programs/login/login_rules.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::login {

// The service as the signed-in user: "<address>/api" and the session token.
struct LoginApi {
    std::string base;
    core::secret_store::SecretText token;
};
std::optional<LoginApi> login_api_base(lib::App& app);

// One answer: the result goes to `reply` (empty text: done; else an error code).
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> value;
    void set(std::string v);
    // Waits for the result; "not_found" when the flow ended without it.
    std::string wait();
};

struct AnswerMsg {
    std::optional<std::int64_t> folderId;
    std::optional<std::vector<std::string>> scopes;
    bool approve = false;
    std::shared_ptr<ReplySlot> reply;  // none for the native dialog's answer
};

// The answers of one request (room for 4 of the front end's), its acknowledgement and the call's
// cancellation.
class AnswerChannel {
  public:
    // Waits for room; false once closed.
    bool push(AnswerMsg msg);
    // The native dialog's answer (one per call), from a thread that must not wait: queued past the
    // front end's room; false only once closed.
    bool push_dialog_answer(AnswerMsg msg);
    void acknowledge();
    // A newer call of the program; `same_request`: it serves this call's request itself.
    void cancel(bool same_request);
    // Whether a newer call took this call's request over (the request then stays open).
    bool handed_on();
    // Ends the channel: queued answers get "not_found".
    void close();
    // Runs `end` when the channel is closed (at once when it is), while the returned handle lives: the
    // confirmation broker's way to give up a question, so that a call that ended takes its native
    // dialog along.
    std::shared_ptr<void> on_close(std::function<void()> end);

    enum class Wake { Message, Cancelled, Deadline, AckTimeout };
    // The next message, or why the wait ended. `ack_until`: when to give up on the acknowledgement.
    Wake wait(std::chrono::steady_clock::time_point deadline, std::optional<std::chrono::steady_clock::time_point> ack_until,
              AnswerMsg& out);

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<AnswerMsg> m_queue;
    bool m_closed = false;
    bool m_cancelled = false;
    bool m_handed_on = false;
    bool m_acked = false;
    std::vector<std::weak_ptr<std::function<void()>>> m_on_close;
};

struct PendingLogin {
    bool ack = true;  // until the first acknowledgement
    OJson payload;
    std::shared_ptr<AnswerChannel> answers;
    std::uint64_t seq = 0;
};

struct LoginState {
    std::mutex waiters_mutex;
    struct Waiter {
        std::uint64_t seq = 0;
        std::string code;
        std::shared_ptr<AnswerChannel> channel;
    };
    std::map<std::string, Waiter> waiters;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> request_times;
    std::uint64_t seq = 0;
    // Moves on at each change of the signed-in user: a call that read the token before one is not
    // registered after it.
    std::uint64_t user_changes = 0;
    // Tests only: runs between a call's reading of the token and its registration.
    std::function<void()> after_token_read;

    std::mutex pending_mutex;
    std::map<std::string, PendingLogin> pending;

    std::mutex info_mutex;
    std::map<std::string, std::pair<LoginProgramInfo, std::chrono::steady_clock::time_point>> info;
};
LoginState& login_state(lib::App& app);

// The reply to one request of the sign-in API. `label`: the view that sent it.
LoginOutcome program_login_api(lib::App& app, const std::string& label, const std::string& method,
                               const std::string& uri, const std::string& body);

// Ends every call that waits for the user's answer, as the user signs out or changes: each request is
// denied at the service, and no answer given for it any more is used.
void login_end_all(lib::App& app);

// The commands' side of the pending table.
OJson login_pending_take(lib::App& app);
void login_pending_ack(lib::App& app, const std::string& id);
// Hands an answer to the waiting flow and returns its verdict: "" (done) or an error code.
std::string login_answer(lib::App& app, const std::string& id, AnswerMsg msg);

}  // namespace velorn::app::programs::login
