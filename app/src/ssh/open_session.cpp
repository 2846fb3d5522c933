#include "app/src/ssh/open_session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::ssh {

namespace {
inline constexpr std::chrono::seconds k_host_key_question_limit{120};
}  // namespace

void put_secrets(const SshLogin& login, core::ssh::ConnectParams& params) {
    // Made in place: a text moved from would keep a short secret's bytes.
    if (login.password) params.password.emplace(login.password->view());
    if (login.private_key) params.private_key.emplace(login.private_key->view());
}

namespace {

// The answer, or no once the caller gives up, whichever comes first.
bool answer_or_given_up(const core::ctx::Pending<bool>& answer, const confirm::GiveUp& give_up) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<bool> value;  // guarded by mutex
    };
    auto outcome = std::make_shared<Outcome>();
    auto settle = [outcome](bool value) {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->value) outcome->value = value;
        outcome->settled.notify_all();
    };
    answer.on_ready([settle](const core::ctx::Joined<bool>& joined) { settle(joined.has_value() && *joined); });
    const auto hook = give_up([settle] { settle(false); });
    std::unique_lock lock(outcome->mutex);
    outcome->settled.wait(lock, [&] { return outcome->value.has_value(); });
    return *outcome->value;
}

}  // namespace

Result<std::unique_ptr<core::ssh::Connection>> ssh_open_session(lib::App& app, SshLogin login, confirm::GiveUp give_up,
                                                                core::ssh::ConnectCancel cancel) {
    const auto& data = app.dirs().data;
    if (data.empty()) return fail(Error::message(fmt::format("Veri dizini bulunamadı: {}", "no data folder")));
    core::ssh::ConnectParams params;
    params.host = std::move(login.host);
    params.port = login.port;
    params.username = std::move(login.username);
    put_secrets(login, params);
    params.store_path = data / k_known_hosts_file;
    params.cancel = std::move(cancel);
    // Runs on the connecting thread, which may wait here for the user's answer.
    params.asker = [&app, give_up = std::move(give_up)](const core::ssh::HostKeyQuestion& q) {
        auto answer = confirm::confirm_ask_job(app, "ssh_host_key", q.to_json(), k_host_key_question_limit, give_up);
        if (give_up) return answer_or_given_up(answer, give_up);
        auto joined = answer.join();
        return joined.has_value() && *joined;
    };
    return core::ssh::core_ssh_connect(std::move(params));
}

}  // namespace velorn::app::ssh
