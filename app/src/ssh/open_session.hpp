#pragma once
// Opening an SSH connection for the application: the store of accepted server keys in the data folder,
// and the user asked about a new or changed server key through the confirmation broker. Every SSH
// connection of the application comes from here. Blocking: call it on the session's own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/src/confirm/broker.hpp"
#include "core/src/base/error.hpp"
#include "core/src/secret_store/text.hpp"
#include "core/src/ssh/connection.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ssh {

inline constexpr std::string_view k_known_hosts_file = "known_hosts.json";

// The password and key text wipe themselves wherever they are moved from or released.
struct SshLogin {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<core::secret_store::SecretText> password;
    std::optional<core::secret_store::SecretText> private_key;
};

// The login's secrets into the connection's settings, which wipe them once used.
void put_secrets(const SshLogin& login, core::ssh::ConnectParams& params);

// With `give_up`, a question about the server's key that the caller gives up on answers no at once
// (its dialog closes; one shared with another connection stays open for that one). With `cancel`, the
// caller is shown the socket while the connection is made, to end it by shutting the socket.
Result<std::unique_ptr<core::ssh::Connection>> ssh_open_session(lib::App& app, SshLogin login,
                                                                confirm::GiveUp give_up = {},
                                                                core::ssh::ConnectCancel cancel = {});

}  // namespace velorn::app::ssh
