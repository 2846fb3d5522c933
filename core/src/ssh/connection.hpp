#pragma once
// One authenticated SSH connection. Every connection of the application is opened by core_ssh_connect:
// TCP and the key exchange under a bounded wait, the server-key check right after the key exchange and
// before any authentication (a refused key disconnects), then exactly one authentication method.
//
// A connection is used by one thread at a time (its session's thread); releasing it disconnects.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ssh/host_key_check.hpp"
#include "core/src/ssh/resolve.hpp"

namespace velorn::core::ssh {

inline constexpr std::chrono::seconds k_connect_limit{30};
// Once logged in, each wait of the library for the server (a channel opened, a request answered) has
// this limit of its own, however little of the connect limit the log-in left.
inline constexpr std::chrono::seconds k_wait_limit{30};

// Failure texts of a connection attempt.
inline constexpr std::string_view k_host_key_refused = "Sunucu anahtarı onaylanmadı; bağlantı kurulmadı";
inline constexpr std::string_view k_auth_refused = "Kimlik doğrulama başarısız (kullanıcı adı/parola/anahtar)";
// The server went silent during authentication (code "timeout").
inline constexpr std::string_view k_auth_timed_out = "Kimlik doğrulama hatası: Timeout";

// How the one who asked for a connection gives up on it while it is being made.
struct ConnectCancel {
    // Shown the connection's socket as soon as it exists, before anything waits on it: shutting it
    // down from any thread ends the TCP connect, the key exchange or the authentication at once.
    // False: given up already, nothing more is done.
    std::function<bool(int socket)> watch;
    // Whether the caller gave up: the failure that follows is "cancelled", not the server's.
    std::function<bool()> given_up;
};

// The failure of a connection its caller gave up on (code "cancelled").
inline constexpr std::string_view k_connect_cancelled = "İptal edildi";

struct ConnectParams {
    std::string host;  // as the user gave it: used for connecting and for the store's server key
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;     // also the passphrase of an encrypted key
    std::optional<std::string> private_key;  // the key file's text; wiped once used
    std::filesystem::path store_path;        // known_hosts.json
    HostKeyAsker asker;
    // Bounds the whole connection: name resolution, TCP, key exchange and authentication together.
    // The host-key question has its own limit and does not count.
    std::chrono::seconds limit = k_connect_limit;
    HostResolver resolve = system_resolve;  // names the host's address
    ConnectCancel cancel;
};

class Connection {
  public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Impl& impl() { return *m_impl; }
    // The connected socket: shutting it down (any thread) makes every wait on the connection return.
    int socket() const;

  private:
    std::unique_ptr<Impl> m_impl;
};

// Blocking: run it on the session's own thread, never on the GTK thread or a runtime worker. The error's
// text is the one the user sees. The password and key text are wiped from `params` before returning
// (taken as it is, never moved from: a short text moved from keeps its bytes).
Result<std::unique_ptr<Connection>> core_ssh_connect(ConnectParams&& params);

}  // namespace velorn::core::ssh
