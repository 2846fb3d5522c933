#include "platform/linux/udisks2_volumes.hpp"

#include <gio/gio.h>

#include <map>
#include <string_view>
#include <thread>

#include "core/src/base/log.hpp"

namespace velorn::platform {
namespace {

inline constexpr log::Target k_log{"platform::volumes"};

constexpr const char* k_service = "org.freedesktop.UDisks2";
constexpr const char* k_root = "/org/freedesktop/UDisks2";
constexpr const char* k_block = "org.freedesktop.UDisks2.Block";
constexpr const char* k_filesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* k_drive = "org.freedesktop.UDisks2.Drive";
constexpr const char* k_busy = "org.freedesktop.UDisks2.Error.DeviceBusy";
constexpr const char* k_not_mounted = "org.freedesktop.UDisks2.Error.NotMounted";

struct BusUnref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Bus = std::unique_ptr<GDBusConnection, BusUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error's text, and the remote D-Bus error name when the service sent one.
struct CallError {
    std::string name;
    std::string text;
};

CallError take_error(GError* error) {
    CallError e;
    if (!error) return e;
    if (gchar* name = g_dbus_error_get_remote_error(error)) {
        e.name = name;
        g_free(name);
    }
    e.text = error->message ? error->message : "";
    g_error_free(error);
    return e;
}

bool bool_of(GVariant* props, const char* key) {
    gboolean v = FALSE;
    return props && g_variant_lookup(props, key, "b", &v) && v;
}

std::string string_of(GVariant* props, const char* key) {
    const gchar* v = nullptr;
    if (!props || !g_variant_lookup(props, key, "&s", &v) || !v) return {};
    return v;
}

std::uint64_t u64_of(GVariant* props, const char* key) {
    guint64 v = 0;
    return props && g_variant_lookup(props, key, "t", &v) ? static_cast<std::uint64_t>(v) : 0;
}

std::string object_of(GVariant* props, const char* key) {
    const gchar* v = nullptr;
    if (!props || !g_variant_lookup(props, key, "&o", &v) || !v) return {};
    return v;
}

// A byte-string property ("ay", zero-terminated by the service).
std::string bytes_text(GVariant* ay) {
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_variant_get_fixed_array(ay, &n, 1));
    std::string s(p ? p : "", p ? n : 0);
    if (const auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
}

std::string bytes_of(GVariant* props, const char* key) {
    if (!props) return {};
    Variant v(g_variant_lookup_value(props, key, G_VARIANT_TYPE_BYTESTRING));
    return v ? bytes_text(v.get()) : std::string{};
}

std::vector<std::string> mount_points(GVariant* props) {
    std::vector<std::string> out;
    if (!props) return out;
    Variant v(g_variant_lookup_value(props, "MountPoints", G_VARIANT_TYPE("aay")));
    if (!v) return out;
    const gsize n = g_variant_n_children(v.get());
    for (gsize i = 0; i < n; ++i) {
        Variant one(g_variant_get_child_value(v.get(), i));
        if (auto s = bytes_text(one.get()); !s.empty()) out.push_back(std::move(s));
    }
    return out;
}

struct Object {
    Variant block, filesystem, drive;  // a{sv} of each interface the object has
};

std::map<std::string, Object> objects_of(GVariant* reply) {
    std::map<std::string, Object> out;
    Variant all(g_variant_get_child_value(reply, 0));
    GVariantIter objects;
    g_variant_iter_init(&objects, all.get());
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (g_variant_iter_next(&objects, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        Variant owned(ifaces);
        Object& o = out[path];
        o.block.reset(g_variant_lookup_value(ifaces, k_block, G_VARIANT_TYPE_VARDICT));
        o.filesystem.reset(g_variant_lookup_value(ifaces, k_filesystem, G_VARIANT_TYPE_VARDICT));
        o.drive.reset(g_variant_lookup_value(ifaces, k_drive, G_VARIANT_TYPE_VARDICT));
    }
    return out;
}

GVariant* no_options() { return g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

}  // namespace

Udisks2Volumes::Udisks2Volumes(Udisks2Options options) : m_options(std::move(options)) {}

Udisks2Volumes::~Udisks2Volumes() {
    if (m_bus) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

GDBusConnection* Udisks2Volumes::connection(std::string& why) {
    std::lock_guard lock(m_mutex);
    // Each caller holds its own reference, so a reconnect on another thread never frees it under it.
    if (m_bus && !g_dbus_connection_is_closed(m_bus)) return static_cast<GDBusConnection*>(g_object_ref(m_bus));
    if (m_bus) {
        g_object_unref(m_bus);
        m_bus = nullptr;
    }
    GError* error = nullptr;
    std::string address = m_options.bus_address;
    if (address.empty()) {
        gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!a) {
            why = take_error(error).text;
            return nullptr;
        }
        address = a;
        g_free(a);
    }
    // A private connection: its synchronous calls never depend on a main loop of someone else's.
    m_bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_bus) {
        why = take_error(error).text;
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(m_bus, FALSE);
    return static_cast<GDBusConnection*>(g_object_ref(m_bus));
}

Result<std::vector<VolumeFacts>> Udisks2Volumes::scan() {
    std::string why;
    Bus held(connection(why));
    GDBusConnection* bus = held.get();
    if (!bus) return fail("io", "no system bus: " + why);
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus, k_service, k_root, "org.freedesktop.DBus.ObjectManager",
                                              "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                              G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(m_options.call_timeout.count()), nullptr, &error));
    if (!reply) return fail("io", "udisks2: " + take_error(error).text);
    const auto objects = objects_of(reply.get());
    std::vector<VolumeFacts> out;
    for (const auto& [path, o] : objects) {
        if (!o.block || !o.filesystem) continue;
        if (bool_of(o.block.get(), "HintIgnore")) continue;
        const auto mounts = mount_points(o.filesystem.get());
        if (mounts.empty()) continue;
        VolumeFacts v;
        v.handle = path;
        v.device = bytes_of(o.block.get(), "Device");
        v.uuid = string_of(o.block.get(), "IdUUID");
        v.label = string_of(o.block.get(), "IdLabel");
        v.fs = string_of(o.block.get(), "IdType");
        v.mount = mounts.front();
        v.read_only = bool_of(o.block.get(), "ReadOnly");
        v.size = u64_of(o.block.get(), "Size");
        v.system = bool_of(o.block.get(), "HintSystem");
        for (const auto& m : mounts)
            if (m == "/") v.system = true;
        if (const auto drive = object_of(o.block.get(), "Drive"); !drive.empty() && drive != "/") {
            if (const auto d = objects.find(drive); d != objects.end() && d->second.drive) {
                GVariant* props = d->second.drive.get();
                v.removable = bool_of(props, "Removable") || bool_of(props, "MediaRemovable");
                v.bus = string_of(props, "ConnectionBus");
                v.drive_serial = string_of(props, "Serial");
                if (v.drive_serial.empty()) v.drive_serial = string_of(props, "WWN");
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::optional<std::string> Udisks2Volumes::eject(const std::string& handle) {
    if (!g_variant_is_object_path(handle.c_str())) return "eject_failed";
    std::string why;
    Bus held(connection(why));
    GDBusConnection* bus = held.get();
    if (!bus) {
        k_log.warn("volumes: sistem veri yolu yok: {}", why);
        return "eject_failed";
    }
    const int timeout = static_cast<int>(m_options.call_timeout.count());
    // Unmount, retried while another program keeps the volume busy.
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        Variant r(g_dbus_connection_call_sync(bus, k_service, handle.c_str(), k_filesystem, "Unmount",
                                              no_options(), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
                                              &error));
        if (r) break;
        const auto e = take_error(error);
        if (e.name == k_not_mounted) break;
        if (e.name != k_busy) {
            k_log.warn("volumes: {} ayrılamadı: {}", handle, e.text);
            return "eject_failed";
        }
        if (attempt >= m_options.unmount_attempts) return "eject_busy";
        std::this_thread::sleep_for(m_options.busy_pause);
    }
    // The drive of the volume: eject it, else power it off. The volume is already unmounted, so a
    // drive that can do neither is still safe to pull.
    GError* error = nullptr;
    Variant prop(g_dbus_connection_call_sync(bus, k_service, handle.c_str(), "org.freedesktop.DBus.Properties",
                                             "Get", g_variant_new("(ss)", k_block, "Drive"),
                                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
                                             &error));
    if (!prop) {
        k_log.info("volumes: {} sürücüsü okunamadı: {}", handle, take_error(error).text);
        return std::nullopt;
    }
    Variant boxed(g_variant_get_child_value(prop.get(), 0));
    Variant inner(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
    const std::string drive = g_variant_get_string(inner.get(), nullptr);
    if (drive == "/") return std::nullopt;
    for (const char* method : {"Eject", "PowerOff"}) {
        GError* e = nullptr;
        Variant r(g_dbus_connection_call_sync(bus, k_service, drive.c_str(), k_drive, method, no_options(),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &e));
        if (r) return std::nullopt;
        k_log.info("volumes: {} {} olmadı: {}", drive, method, take_error(e).text);
    }
    return std::nullopt;
}

}  // namespace velorn::platform
