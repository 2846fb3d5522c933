#include "platform/linux/input/session_screen_saver.hpp"

#include <gio/gio.h>

namespace velorn::platform {
namespace {

constexpr const char* k_name = "org.freedesktop.ScreenSaver";
constexpr const char* k_path = "/org/freedesktop/ScreenSaver";

std::string take_message(GError* error) {
    std::string text = error ? error->message : "";
    if (error) g_error_free(error);
    return text;
}

// The call's failure by its kind; the screen saver's own text goes along as the detail.
std::unexpected<Error> call_failure(GError* error) {
    std::string code = "refused";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        code = "timeout";
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        code = "unavailable";
    }
    return fail(std::move(code), take_message(error));
}

}  // namespace

SessionScreenSaver::~SessionScreenSaver() {
    if (m_bus) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

Result<GDBusConnection*> SessionScreenSaver::bus() {
    if (m_bus && !g_dbus_connection_is_closed(m_bus)) return m_bus;
    if (m_bus) {
        g_object_unref(m_bus);
        m_bus = nullptr;
    }
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail("unavailable", take_message(error));
    // A connection of its own: its calls never wait on another thread's main loop, and the bus closing
    // under it ends nothing but these calls.
    m_bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!m_bus) return fail("unavailable", take_message(error));
    g_dbus_connection_set_exit_on_close(m_bus, FALSE);
    return m_bus;
}

Result<std::uint32_t> SessionScreenSaver::inhibit(const std::string& reason) {
    GDBusConnection* conn = VL_TRY(bus());
    const char* app = g_get_prgname();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, k_name, k_path, k_name, "Inhibit",
                                                  g_variant_new("(ss)", app ? app : "velorn", reason.c_str()),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(m_timeout.count()), nullptr, &error);
    if (!reply) return call_failure(error);
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    return cookie;
}

Result<> SessionScreenSaver::uninhibit(std::uint32_t cookie) {
    GDBusConnection* conn = VL_TRY(bus());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, k_name, k_path, k_name, "UnInhibit", g_variant_new("(u)", cookie),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(m_timeout.count()), nullptr, &error);
    if (!reply) return call_failure(error);
    g_variant_unref(reply);
    return {};
}

}  // namespace velorn::platform
