#pragma once
// The approval step of the four Secure Area operations that hand out or re-seal a key
// ("wrap_for", "new_recovery", "rewrap_password", "vault_rewrap").

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::secure::confirm {

inline constexpr std::uint32_t k_secure_confirm_timeout_secs = 120;

// How the question reaches the user. The confirmation broker registers one as a managed state
// (`app.states().manage<SecureAsker>(...)`); without one the host's native dialog asks, one at a time.
// True only for the approve button within the prompt's time-out, which counts waiting for an earlier
// dialog too. Any thread.
class SecureAsker {
  public:
    virtual ~SecureAsker() = default;
    virtual core::ctx::Pending<bool> ask(core::ctx::ConfirmPrompt prompt) = 0;
};

// Asks in the user-interface language with the severe (error) dialog style and a 120-s time-out.
// Completes with success on approval, else with the error "cancelled". Hold no lock across it.
boost::asio::awaitable<Result<>> secure_confirm(lib::App& app, std::string kind, std::string argument);

}  // namespace velorn::app::secure::confirm
