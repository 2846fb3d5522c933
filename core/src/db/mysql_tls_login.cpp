// A client log-in method of our own, named as the first one to use. The server does not know it and
// answers with a switch to its real method; by then the handshake response (with no credential) has
// gone out over TLS, or, when the server offers no TLS, nothing has been sent.

#include "core/src/db/mysql_tls_login.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysql/plugin_auth.h>

#include <cstdarg>
#include <mutex>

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

int refuse_plain(MYSQL* mysql) {
    SET_CLIENT_ERROR(mysql, CR_SSL_CONNECTION_ERROR, "HY000", "TLS was required, but the server does not offer it");
    if (mysql->net.read_pos) mysql->net.read_pos[0] = 0;  // not a switch request: the log-in ends here
    return CR_ERROR;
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

}  // namespace

void require_tls_before_login(st_mysql* mysql) {
    static std::once_flag registered;
    std::call_once(registered, [mysql] {
        mysql_client_register_plugin(mysql, reinterpret_cast<st_mysql_client_plugin*>(&g_tls_first));
    });
    mysql_options(mysql, MYSQL_DEFAULT_AUTH, k_login_name);
    // Until the method above has seen TLS stand, no other method may run (a server without plugin
    // log-in would otherwise get the password scramble at once).
    mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, k_login_name);
}

}  // namespace velorn::core::db
