// Client log-in methods of our own, named as the first one to use. The server does not know them and
// answers with a switch to its real method; by then the handshake response (with no credential) has
// gone out, and what that method may be is decided by whether TLS stands.

#include "core/src/db/mysql_tls_login.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysql/plugin_auth.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

// The library's client plug-in header cannot be included as Debian ships it (it includes a header
// that is not installed): the two declarations used here, as that header gives them.
extern "C" {
struct st_mysql_client_plugin;
struct st_mysql_client_plugin* mysql_client_register_plugin(struct st_mysql* mysql,
                                                            struct st_mysql_client_plugin* plugin);
}

namespace velorn::core::db {
namespace {

constexpr int k_authentication_plugin = 2;
constexpr unsigned k_authentication_interface = 0x0100;

struct AuthenticationPlugin {
    int type;
    unsigned int interface_version;
    const char* name;
    const char* author;
    const char* desc;
    unsigned int version[3];
    const char* license;
    void* mysql_api;
    int (*init)(char*, size_t, int, va_list);
    int (*deinit)();
    int (*options)(const char* option, const void*);
    int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

constexpr const char* k_login_name = "velorn_tls_first";
constexpr const char* k_plain_login_name = "velorn_plain_guard";
// The methods that never put the password itself on the wire, for a connection without TLS: the
// clear-text one ("mysql_clear_password") and the dialog (which sends what a PAM prompt asks, the
// password in clear) are left out, and so are caching_sha2_password and sha256_password, whose
// whole-password step encrypts it with a public key the server hands over: the server, or anyone on the
// path, decrypts it with its own key.
constexpr const char* k_plain_methods = "mysql_native_password,client_ed25519,auth_gssapi_client";

// A connection to this machine: a local socket, or TCP to a loopback address (by the peer's address,
// not the name given). What it carries crosses no network, so any log-in method may run on it.
bool is_local_connection(MYSQL_PLUGIN_VIO* vio) {
    MYSQL_PLUGIN_VIO_INFO info{};
    vio->info(vio, &info);
    if (info.protocol == MYSQL_PLUGIN_VIO_INFO::MYSQL_VIO_SOCKET) return true;
    if (info.protocol != MYSQL_PLUGIN_VIO_INFO::MYSQL_VIO_TCP) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(info.socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

int refuse(MYSQL* mysql, unsigned code, const char* text) {
    // As SET_CLIENT_ERROR, which with a text that is not a literal refers to tables the library keeps to itself.
    mysql->net.last_errno = code;
    std::strncpy(mysql->net.sqlstate, "HY000", SQLSTATE_LENGTH);
    mysql->net.sqlstate[SQLSTATE_LENGTH] = 0;
    std::strncpy(mysql->net.last_error, text, MYSQL_ERRMSG_SIZE - 1);
    mysql->net.last_error[MYSQL_ERRMSG_SIZE - 1] = 0;
    if (mysql->net.read_pos) mysql->net.read_pos[0] = 0;  // not a switch request: the log-in ends here
    return CR_ERROR;
}

int refuse_plain(MYSQL* mysql) {
    return refuse(mysql, CR_SSL_CONNECTION_ERROR, "TLS was required, but the server does not offer it");
}

// Whether the switch request in `packet` (0xFE, the method's name and its NUL, the method's data) names
// `method`. Reads no further than the name and its NUL: the read buffer holds far more than that.
bool switch_names(const unsigned char* packet, std::string_view method) {
    return std::memcmp(packet + 1, method.data(), method.size()) == 0 && packet[1 + method.size()] == 0;
}

// The refusal of a server method that may not run without TLS across a network, naming the method when
// it is one of those that send the password (read from our own list, never the server's bytes).
int refuse_method(MYSQL* mysql) {
    static constexpr std::string_view k_password_methods[] = {"mysql_clear_password", "dialog",
                                                              "caching_sha2_password", "sha256_password"};
    for (const std::string_view method : k_password_methods) {
        if (!switch_names(mysql->net.read_pos, method)) continue;
        const std::string text = "the server asks for the log-in method " + std::string(method) +
                                 ", which lets the password be read without TLS across a network: connect with TLS";
        return refuse(mysql, CR_AUTH_PLUGIN_CANNOT_LOAD, text.c_str());
    }
    return refuse(mysql, CR_AUTH_PLUGIN_CANNOT_LOAD,
                  "the server asks for a log-in method not allowed without TLS across a network: connect with TLS");
}

bool plain_method(const unsigned char* packet) {
    std::string_view rest = k_plain_methods;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (switch_names(packet, rest.substr(0, comma))) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

int tls_first_login(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    if (!(mysql->server_capabilities & CLIENT_SSL)) return refuse_plain(mysql);
    unsigned char* packet = nullptr;
    // Sends the handshake response without credential data; the library starts TLS before it.
    const int n = vio->read_packet(vio, &packet);
    if (!mysql_get_ssl_cipher(mysql)) return refuse_plain(mysql);
    if (n < 0) {
        if (mysql->net.last_errno || !mysql->net.read_pos || mysql->net.read_pos[0] != 254) return CR_ERROR;
        // A switch to the server's method: over TLS, any method may run.
        mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, nullptr);
        return CR_ERROR;
    }
    // The server accepted the log-in without asking for anything: its OK packet is the last one read.
    return n > 0 && packet[0] == 0 ? CR_OK_HANDSHAKE_COMPLETE : CR_ERROR;
}

// A session whose mode lets it go on without TLS: the handshake response goes first, with no
// credential; over TLS or to this machine the server's method may be any, else only one of k_plain_methods.
int plain_guard_login(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    unsigned char* packet = nullptr;
    const int n = vio->read_packet(vio, &packet);
    if (n < 0) {
        if (mysql->net.last_errno || !mysql->net.read_pos || mysql->net.read_pos[0] != 254) return CR_ERROR;
        const bool open = mysql_get_ssl_cipher(mysql) || is_local_connection(vio);
        if (!open && !plain_method(mysql->net.read_pos)) return refuse_method(mysql);
        mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, open ? nullptr : k_plain_methods);
        return CR_ERROR;  // the switch to the server's method
    }
    return n > 0 && packet[0] == 0 ? CR_OK_HANDSHAKE_COMPLETE : CR_ERROR;
}

AuthenticationPlugin g_tls_first{
    k_authentication_plugin,
    k_authentication_interface,
    k_login_name,
    "velorn",
    "Sends no credential before TLS is up",
    {1, 0, 0},
    "LGPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    tls_first_login,
};

AuthenticationPlugin g_plain_guard{
    k_authentication_plugin,
    k_authentication_interface,
    k_plain_login_name,
    "velorn",
    "Sends no clear-text password without TLS",
    {1, 0, 0},
    "LGPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    plain_guard_login,
};

void register_logins(st_mysql* mysql) {
    static std::once_flag registered;
    std::call_once(registered, [mysql] {
        mysql_client_register_plugin(mysql, reinterpret_cast<st_mysql_client_plugin*>(&g_tls_first));
        mysql_client_register_plugin(mysql, reinterpret_cast<st_mysql_client_plugin*>(&g_plain_guard));
    });
}

}  // namespace

void guard_plain_login(st_mysql* mysql) {
    register_logins(mysql);
    mysql_options(mysql, MYSQL_DEFAULT_AUTH, k_plain_login_name);
    mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, k_plain_login_name);
}

void require_tls_before_login(st_mysql* mysql) {
    register_logins(mysql);
    mysql_options(mysql, MYSQL_DEFAULT_AUTH, k_login_name);
    // Until the method above has seen TLS stand, no other method may run (a server without plugin
    // log-in would otherwise get the password scramble at once).
    mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, k_login_name);
}

}  // namespace velorn::core::db
