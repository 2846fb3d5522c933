#pragma once
// A private message bus with the UDisks2 stand-in (tests/link/fs/data/udisks2_template.py) on it,
// run by python3-dbusmock. Skips the test when dbus-daemon or dbusmock is missing.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/python_modules.hpp"

namespace link_fs_udisks {

inline const char* k_python = "/usr/bin/python3";

struct UdisksMock {
    std::unique_ptr<velorn::test::ChildProcess> bus;
    std::unique_ptr<velorn::test::ChildProcess> mock;
    std::string address;
    GDBusConnection* conn = nullptr;
    std::string missing;  // why it could not start

    UdisksMock() {
        if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
            missing = "dbus-daemon is not installed";
            return;
        }
        if (!velorn::test::python_has({"dbusmock"})) {
            missing = "python3-dbusmock is not installed";
            return;
        }
        auto b = velorn::test::ChildProcess::spawn(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!b) {
            missing = "dbus-daemon did not start";
            return;
        }
        bus = std::move(*b);
        auto line = bus->read_line(std::chrono::seconds(20));
        if (!line || line->empty()) {
            missing = "dbus-daemon gave no address";
            return;
        }
        address = *line;
        const std::string tmpl = std::string(VELORN_SOURCE_DIR) + "/tests/link/fs/data/udisks2_template.py";
        auto m = velorn::test::ChildProcess::spawn({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address,
                                                    k_python, "-m", "dbusmock", "--session", "--template", tmpl});
        if (!m) {
            missing = "dbusmock did not start";
            return;
        }
        mock = std::move(*m);
        conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn) {
            missing = "no connection to the private bus";
            return;
        }
        // The stand-in is ready once its name has an owner.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.UDisks2"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                      nullptr);
            gboolean owned = FALSE;
            if (r) {
                g_variant_get(r, "(b)", &owned);
                g_variant_unref(r);
            }
            if (owned) return;
            if (mock->poll_exit()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        missing = "the UDisks2 stand-in did not take its name";
    }

    ~UdisksMock() {
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (mock) mock->stop();
        if (bus) bus->stop();
    }

    bool ready() const { return missing.empty(); }

    // Adds a block device "name" on a drive of its own; `mount` empty: not mounted.
    void add(const std::string& name, const std::string& uuid, const std::string& label, const std::string& mount,
             bool removable, const std::string& bus_kind, bool system = false, bool read_only = false) {
        call("AddVolume", g_variant_new("(sssssbsbb)", name.c_str(), uuid.c_str(), label.c_str(), "vfat",
                                        mount.c_str(), removable, bus_kind.c_str(), system, read_only));
    }
    // The drive's hardware serial number and the volume's size.
    void set_hardware(const std::string& name, const std::string& serial, std::uint64_t size) {
        call("SetHardware", g_variant_new("(sst)", name.c_str(), serial.c_str(), static_cast<guint64>(size)));
    }
    void remove(const std::string& name) { call("RemoveVolume", g_variant_new("(s)", name.c_str())); }
    void set_busy(const std::string& name, bool busy) {
        call("SetBusy", g_variant_new("(sb)", name.c_str(), busy));
    }
    bool ejected(const std::string& name) {
        const std::string drive = "/org/freedesktop/UDisks2/drives/" + name;
        GVariant* r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.UDisks2", drive.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.UDisks2.Drive", "MockEjected"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!r) return false;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        const bool out = g_variant_get_boolean(v);
        g_variant_unref(v);
        g_variant_unref(r);
        return out;
    }

private:
    void call(const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.UDisks2", "/org/freedesktop/UDisks2",
                                                  "org.freedesktop.DBus.Mock", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!r) {
            ADD_FAILURE() << method << ": " << (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
        }
        g_variant_unref(r);
    }
};

}  // namespace link_fs_udisks
