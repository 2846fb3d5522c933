#include "core/src/kvm/session/session_tasks.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::session {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

}  // namespace

boost::asio::awaitable<void> kvm_end_busy_task(Result<KvmApiClient> client, std::string session_id) {
    if (!client) co_return;
    (void)co_await kvm_api_end_session(*client, std::move(session_id), "busy");
}

boost::asio::awaitable<void> kvm_reject_denied_task(Result<KvmApiClient> client, std::string session_id) {
    if (!client) co_return;
    (void)co_await kvm_api_reject_session(*client, std::move(session_id), "denied");
}

boost::asio::awaitable<void> kvm_end_session_task(Result<KvmApiClient> client, std::string session_id,
                                                  std::string reason,
                                                  std::function<void(const std::string&)> clear) {
    if (!client) co_return;
    auto ended = co_await kvm_api_end_session(*client, session_id, std::move(reason));
    if (!ended) {
        const std::string& code = ended.error().code;
        if (code == "rate_limited" || code == "network" || code == "timeout") co_return;
    }
    if (clear) clear(session_id);
}

std::optional<std::string> kvm_request_fingerprint(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto fp = message.find("controllerKeyFingerprint");
    if (fp == message.end() || !fp->is_string()) return std::nullopt;
    return fp->get<std::string>();
}

boost::asio::awaitable<void> kvm_control_request_task(ControlRequestEnv env, std::string session_id,
                                                      nlohmann::json message, bool busy,
                                                      std::function<void(Result<IncomingControl>)> report) {
    auto answering = kvm_control_request(std::move(env), session_id, kvm_request_fingerprint(message), busy);
    auto outcome = co_await std::move(answering);
    if (!outcome) {
        const std::string shown = kvm_api_session_code(session_id).value_or("?");
        k_log.info("kvm: gelen istek {} reddedildi: {}", shown, outcome.error().code);
    }
    if (report) report(std::move(outcome));
}

}  // namespace velorn::core::kvm::session
