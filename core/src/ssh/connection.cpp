#include "core/src/ssh/connection.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // the message callback: what a client gets unasked is answered through it
#include <openssl/crypto.h>

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ssh/connection_impl.hpp"
#include "core/src/ssh/fingerprint.hpp"

namespace velorn::core::ssh {

namespace {
inline constexpr log::Target k_log{"core::ssh::connect"};

void wipe(std::optional<std::string>& text) {
    if (text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text.reset();
}

struct KeyGuard {
    ssh_key key = nullptr;
    ~KeyGuard() {
        if (key) ssh_key_free(key);
    }
};

struct HashGuard {
    unsigned char* hash = nullptr;
    ~HashGuard() {
        if (hash) ssh_clean_pubkey_hash(&hash);
    }
};

// Empty after trimming Unicode white space at both ends.
bool blank(const std::string& text) { return trim_unicode_space(text).empty(); }

Result<PresentedKey> presented_key(ssh_session session) {
    KeyGuard key;
    if (ssh_get_server_publickey(session, &key.key) != SSH_OK) return fail(Error::message(ssh_get_error(session)));
    HashGuard hash;
    std::size_t len = 0;
    if (ssh_get_publickey_hash(key.key, SSH_PUBLICKEY_HASH_SHA256, &hash.hash, &len) != 0)
        return fail(Error::message("could not hash the server key"));
    const char* type = ssh_key_type_to_char(ssh_key_type(key.key));
    return PresentedKey{type ? type : "unknown", ssh_fingerprint_of_digest({hash.hash, len})};
}

// Asked by the key decoder when the key is encrypted: records that it was asked and gives what it has.
struct PassphraseAsk {
    const std::optional<std::string>* password = nullptr;
    bool asked = false;
};

int passphrase_callback(const char*, char* buf, size_t len, int, int, void* userdata) {
    auto* ask = static_cast<PassphraseAsk*>(userdata);
    ask->asked = true;
    if (!ask->password->has_value() || (*ask->password)->size() + 1 > len) return -1;
    std::copy((*ask->password)->begin(), (*ask->password)->end(), buf);
    buf[(*ask->password)->size()] = '\0';
    return 0;
}

using Clock = std::chrono::steady_clock;

// What the server sends that no request of ours asked for (a channel it opens: X11, a forwarded port, the
// agent; a request on a channel the library does not take itself) is refused at once. Left to the
// library, each would wait unanswered in a list that is never read, for as long as the connection lasts.
int refuse_unasked(ssh_session, ssh_message, void*) { return 1; }  // 1: the library's refusal, then freed

// Bounds each of the library's later waits by `limit`.
void set_wait_limit(ssh_session s, std::chrono::microseconds limit) {
    const long secs = static_cast<long>(limit.count() / 1'000'000);
    const long usecs = static_cast<long>(limit.count() % 1'000'000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
}

// Gives the library's waits what is left of the connection's time; false when nothing is.
bool set_time_left(ssh_session s, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    set_wait_limit(s, left);
    return true;
}

Result<std::unique_ptr<Connection>> connect_and_authenticate(ConnectParams& p) {
    auto deadline = Clock::now() + p.limit;
    const auto timed_out = [&] {
        return fail(Error{"timeout", p.host, fmt::format("Bağlantı hatası: Timeout connecting to {}", p.host), 0});
    };
    const auto given_up = [&] { return p.cancel.given_up && p.cancel.given_up(); };
    const auto cancelled = [&] { return fail(Error{"cancelled", p.host, std::string(k_connect_cancelled), 0}); };
    auto impl = std::make_unique<Connection::Impl>();
    impl->session = ssh_new();
    if (!impl->session) return fail(Error::message("Bağlantı hatası: out of memory"));
    ssh_session s = impl->session;
    // The user's and the system's SSH client files play no part: no aliases, proxies or commands.
    const bool no = false;
    const unsigned int port = p.port;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // The name is resolved here, under the connection's limit: the library's own lookup has none.
    auto address = resolve_within(p.resolve ? p.resolve : HostResolver(system_resolve), p.host, p.port,
                                  deadline - Clock::now());
    if (given_up()) return cancelled();
    if (!address) {
        Error e = std::move(address).error();
        if (e.code != "timeout") return fail(Error::message(fmt::format("Bağlantı hatası: {}", e.text())));
        e.user_text = fmt::format("Bağlantı hatası: {}", e.text());
        return fail(std::move(e));
    }
    if (ssh_options_set(s, SSH_OPTIONS_HOST, address->c_str()) != SSH_OK)
        return fail(Error::message(fmt::format("Bağlantı hatası: {}", ssh_get_error(s))));
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, p.username.c_str());
    // Requests wait for their answers one at a time (SFTP writes, keystrokes): small packets must not
    // wait for the peer's delayed acknowledgement.
    const int nodelay = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
    ssh_set_message_callback(s, refuse_unasked, nullptr);

    if (!set_time_left(s, deadline)) return timed_out();
    // The first step without waiting: it makes the socket, which the caller is shown before the TCP
    // connect and the key exchange are waited for, so that a give-up can shut it.
    ssh_set_blocking(s, 0);
    int connected = ssh_connect(s);
    ssh_set_blocking(s, 1);
    if (connected != SSH_ERROR && p.cancel.watch && !p.cancel.watch(ssh_get_fd(s))) return cancelled();
    if (connected == SSH_AGAIN) connected = ssh_connect(s);
    if (connected != SSH_OK) {
        if (given_up()) return cancelled();
        // The library counts its wait in whole milliseconds: it may give up a moment early.
        if (Clock::now() + std::chrono::milliseconds(100) >= deadline) return timed_out();
        return fail(Error::message(fmt::format("Bağlantı hatası: {}", ssh_get_error(s))));
    }

    auto key = presented_key(s);
    if (!key) return fail(Error::message(fmt::format("Bağlantı hatası: {}", key.error().text())));
    const auto asked_at = Clock::now();
    if (!ssh_check_host_key(p.host, p.port, p.store_path, p.asker, *key)) {
        if (given_up()) return cancelled();
        return fail(Error::message(std::string(k_host_key_refused)));
    }
    if (given_up()) return cancelled();
    deadline += Clock::now() - asked_at;  // the question's wait has its own limit
    if (!set_time_left(s, deadline)) return timed_out();

    int rc = SSH_AUTH_ERROR;
    if (p.private_key && !blank(*p.private_key)) {
        PassphraseAsk ask{&p.password};
        KeyGuard private_key;
        const int imported = ssh_pki_import_privkey_base64(p.private_key->c_str(),
                                                           p.password ? p.password->c_str() : nullptr,
                                                           passphrase_callback, &ask, &private_key.key);
        wipe(p.private_key);
        if (imported != SSH_OK) {
            const bool needs_passphrase = ask.asked && !p.password;
            return fail(Error::message(fmt::format(
                "Özel anahtar çözülemedi: {}", needs_passphrase ? "the key is encrypted and no passphrase was given"
                                                                : "unsupported or damaged key, or wrong passphrase")));
        }
        // The signature hash of an RSA key follows the server's server-sig-algs inside the library.
        rc = ssh_userauth_publickey(s, nullptr, private_key.key);
    } else {
        rc = ssh_userauth_password(s, nullptr, p.password ? p.password->c_str() : "");
    }
    if (rc != SSH_AUTH_SUCCESS && given_up()) return cancelled();
    // A blocking call that answers "again" ran out of time: the server stopped answering, which says
    // nothing about the credentials.
    if (rc == SSH_AUTH_AGAIN) return fail(Error{"timeout", p.host, std::string(k_auth_timed_out), 0});
    if (rc == SSH_AUTH_ERROR)
        return fail(Error::message(fmt::format("Kimlik doğrulama hatası: {}", ssh_get_error(s))));
    if (rc != SSH_AUTH_SUCCESS) return fail(Error::message(std::string(k_auth_refused)));
    set_wait_limit(s, k_wait_limit);
    return std::make_unique<Connection>(std::move(impl));
}
}  // namespace

Error session_call_failed(std::string_view lead, ssh_session session, int rc) {
    if (rc == SSH_AGAIN) return Error{"timeout", {}, fmt::format("{}Timeout", lead), 0};
    return Error::message(fmt::format("{}{}", lead, ssh_get_error(session)));
}

Connection::Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Connection::~Connection() = default;

int Connection::socket() const { return ssh_get_fd(m_impl->session); }

Result<std::unique_ptr<Connection>> core_ssh_connect(ConnectParams&& params) {
    auto result = connect_and_authenticate(params);
    wipe(params.password);
    wipe(params.private_key);
    if (!result) k_log.info("ssh: {}:{} bağlantısı kurulamadı: {}", params.host, params.port, result.error().text());
    return result;
}

}  // namespace velorn::core::ssh
