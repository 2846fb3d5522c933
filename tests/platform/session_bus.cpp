#include "tests/platform/session_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_home.hpp"

extern char** environ;

namespace velorn::test {
namespace {

constexpr auto k_start_limit = std::chrono::seconds(30);

// Runs inside dbus-run-session: the keyring first (it reads its unlock password on standard input),
// then the address for the test, then waits for the test process's pipe to close.
constexpr const char* k_script = R"sh(
if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "gnome-keyring-daemon is not installed" > "$VL_DIR/keyring"
elif printf '%s' test-password | gnome-keyring-daemon --daemonize --unlock --components=secrets \
     >"$VL_DIR/keyring.log" 2>&1; then
  echo ok > "$VL_DIR/keyring"
else
  echo "gnome-keyring-daemon did not start (see $VL_DIR/keyring.log)" > "$VL_DIR/keyring"
fi
printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" > "$VL_DIR/address.tmp" && mv "$VL_DIR/address.tmp" "$VL_DIR/address"
exec cat >/dev/null
)sh";

std::string read_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out);
}

std::string bus_config(const std::filesystem::path& dir) {
    std::ostringstream c;
    c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
      << "  <listen>unix:dir=" << dir.string() << "</listen>\n"
      << "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
    return c.str();
}

// True once the Secret Service answers with a default collection to store into.
bool keyring_ready() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        if (reply) {
            const gchar* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            ready = path && std::string_view(path) != "/";
            g_variant_unref(reply);
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    return ready;
}

struct BusProcess {
    TempDir dir;  // removed at exit; the bus itself ends when the process's pipe closes
    SessionBus state;

    BusProcess() { state = start(); }

    SessionBus start() {
        SessionBus s;
        const auto& d = dir.path();
        for (const char* sub : {"home", "data", "config", "cache", "run", "bus"})
            std::filesystem::create_directories(d / sub);
        std::filesystem::permissions(d / "run", std::filesystem::perms::owner_all);
        if (!write_text(d / "bus.conf", bus_config(d / "bus")) || !write_text(d / "run.sh", k_script))
            return {false, false, "cannot write the bus files"};

        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, false, "no pipe"};

        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("HOME=") || v.starts_with("XDG_"))
                continue;
            env_strings.emplace_back(v);
        }
        env_strings.push_back("HOME=" + (d / "home").string());
        env_strings.push_back("XDG_DATA_HOME=" + (d / "data").string());
        env_strings.push_back("XDG_CONFIG_HOME=" + (d / "config").string());
        env_strings.push_back("XDG_CACHE_HOME=" + (d / "cache").string());
        env_strings.push_back("XDG_RUNTIME_DIR=" + (d / "run").string());
        env_strings.push_back("VL_DIR=" + d.string());
        env_strings.push_back("NO_AT_BRIDGE=1");
        std::vector<char*> env;
        for (auto& e : env_strings) env.push_back(e.data());
        env.push_back(nullptr);

        std::string conf_arg = "--config-file=" + (d / "bus.conf").string();
        std::string script = (d / "run.sh").string();
        std::string log = (d / "bus.log").string();
        std::vector<std::string> argv_strings = {"dbus-run-session", conf_arg, "--", "sh", script};
        std::vector<char*> argv;
        for (auto& a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int spawned = ::posix_spawnp(&pid, "dbus-run-session", &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[0]);
        if (spawned != 0) {
            ::close(pipe_fds[1]);
            return {false, false, "dbus-run-session is not installed"};
        }
        // pipe_fds[1] stays open, unowned, until the process exits: that is what keeps the bus up.

        const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
        while (!std::filesystem::exists(d / "address")) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline)
                return {false, false, "the private session bus did not start: " + read_line(log)};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", read_line(d / "address").c_str(), 1);
        s.up = true;
        std::string keyring = read_line(d / "keyring");
        if (keyring != "ok") {
            s.why_not = keyring;
            return s;
        }
        // The daemon's start-up returns before its Secret Service is surely on the bus.
        s.keyring = keyring_ready();
        if (!s.keyring) s.why_not = "gnome-keyring started but its default collection did not appear";
        return s;
    }
};

}  // namespace

const SessionBus& private_session_bus() {
    static BusProcess bus;
    return bus.state;
}

bool wait_for_bus_name(const char* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    bool owned = false;
    const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
    while (!owned && std::chrono::steady_clock::now() < deadline) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            owned = has;
        }
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    return owned;
}

}  // namespace velorn::test
