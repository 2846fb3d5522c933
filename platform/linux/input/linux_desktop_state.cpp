// The input desktop state on Linux: logind's LockedHint of this session, the screen saver's GetActive,
// the application's dialogs and the owner of the focused window's process.

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/include/input/desktop_state.hpp"

namespace velorn::platform::input {
namespace {

constexpr int k_bus_call_ms = 250;

GDBusConnection* desktop_bus_open(const std::optional<std::string>& address, GBusType type) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (address) {
        bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        bus = g_bus_get_sync(type, nullptr, &error);
    }
    if (error) g_error_free(error);
    return bus;
}

// One method call; null on any failure (the reply is the caller's to unref).
GVariant* desktop_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                       const char* method, GVariant* args, const char* reply_type) {
    if (!bus) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                    G_DBUS_CALL_FLAGS_NONE, k_bus_call_ms, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
}

bool desktop_bool_property(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                           const char* name) {
    GVariant* reply = desktop_call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return false;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    const bool value =
        inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return value;
}

class LinuxDesktopState final : public DesktopState {
  public:
    explicit LinuxDesktopState(DesktopStateOptions options)
        : m_options(std::move(options)),
          m_system(desktop_bus_open(m_options.system_bus_address, G_BUS_TYPE_SYSTEM)),
          m_session(desktop_bus_open(m_options.session_bus_address, G_BUS_TYPE_SESSION)) {}
    LinuxDesktopState(const LinuxDesktopState&) = delete;
    LinuxDesktopState& operator=(const LinuxDesktopState&) = delete;
    ~LinuxDesktopState() override {
        if (m_system) g_object_unref(m_system);
        if (m_session) g_object_unref(m_session);
    }

    std::uint8_t state() override {
        if (locked()) return k_desktop_locked;
        if (m_options.open_dialogs && m_options.open_dialogs() > 0) return k_desktop_dialog;
        const bool other = m_options.focus_other_user ? m_options.focus_other_user() : x11_focus_other_user();
        return other ? k_desktop_other_user : k_desktop_open;
    }

  private:
    bool locked() {
        const std::string path = session_path();
        if (!path.empty() && desktop_bool_property(m_system, "org.freedesktop.login1", path.c_str(),
                                                   "org.freedesktop.login1.Session", "LockedHint")) {
            return true;
        }
        GVariant* saver =
            desktop_call(m_session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.ScreenSaver", "GetActive", nullptr, "(b)");
        if (!saver) return false;
        gboolean active = FALSE;
        g_variant_get(saver, "(b)", &active);
        g_variant_unref(saver);
        return active;
    }

    // This session's object: by id, else the first active session of this user.
    std::string session_path() {
        std::optional<std::string> id = m_options.session_id;
        if (!id) {
            if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) id = env;
        }
        if (id) {
            GVariant* reply = desktop_call(m_system, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "GetSession",
                                           g_variant_new("(s)", id->c_str()), "(o)");
            if (!reply) return {};
            const gchar* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            std::string out = path ? path : "";
            g_variant_unref(reply);
            return out;
        }
        GVariant* reply =
            desktop_call(m_system, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "ListSessions", nullptr, "(a(susso))");
        if (!reply) return {};
        std::string out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(susso))", &iter);
        const gchar *sid = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
        guint32 uid = 0;
        while (g_variant_iter_next(iter, "(&su&s&s&o)", &sid, &uid, &user, &seat, &path)) {
            if (uid == ::getuid() && out.empty()) out = path;
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    DesktopStateOptions m_options;
    GDBusConnection* m_system = nullptr;
    GDBusConnection* m_session = nullptr;
};

xcb_atom_t desktop_atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) atom = reply->atom;
    std::free(reply);
    return atom;
}

std::optional<std::uint32_t> desktop_card32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                            xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1), nullptr);
    std::optional<std::uint32_t> out;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        out = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return out;
}

}  // namespace

std::unique_ptr<DesktopState> linux_desktop_state(DesktopStateOptions options) {
    return std::make_unique<LinuxDesktopState>(std::move(options));
}

bool x11_focus_other_user() {
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return false;
    }
    bool other = false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) {
        const auto active =
            desktop_card32(c, it.data->root, desktop_atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        if (active && *active != 0) {
            const auto pid = desktop_card32(c, *active, desktop_atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
            struct stat st {};
            if (pid && *pid > 0 && ::stat(("/proc/" + std::to_string(*pid)).c_str(), &st) == 0) {
                other = st.st_uid != ::getuid();
            }
        }
    }
    xcb_disconnect(c);
    return other;
}

}  // namespace velorn::platform::input
