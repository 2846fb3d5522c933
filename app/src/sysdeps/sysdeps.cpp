#include "app/src/sysdeps/sysdeps.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/include/child_start.hpp"
#include "platform/include/elevated_run.hpp"

namespace velorn::app::sysdeps {
namespace {

constexpr std::array<std::string_view, 4> k_needed{"gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad",
                                                   "gstreamer1.0-libav", "xdg-utils"};

std::string os_release_field(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(std::string(key) + "=")) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

bool debian_family(const std::string& os_release) {
    const std::string id = os_release_field(os_release, "ID");
    const std::string like = " " + os_release_field(os_release, "ID_LIKE") + " ";
    return id == "debian" || id == "ubuntu" || like.find(" debian ") != std::string::npos ||
           like.find(" ubuntu ") != std::string::npos;
}

// Runs a program (no shell) from an absolute folder of PATH and gives its exit status and standard
// output; status -1 when it cannot be found or started.
struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::string& program, const std::vector<std::string>& args) {
    Ran r;
    const std::string exe = platform::find_program(program);
    if (exe.empty()) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    platform::ChildStart start{.exe = exe, .args = args};
    start.streams = {platform::ChildStream::ours(), platform::ChildStream::from(fds[1]), platform::ChildStream::null()};
    const auto pid = platform::start_child(start);
    ::close(fds[1]);
    if (pid) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        pid_t waited;
        while ((waited = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == *pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    }
    ::close(fds[0]);
    return r;
}

}  // namespace

std::span<const std::string_view> needed_packages() { return k_needed; }

nlohmann::ordered_json SysDeps::to_json() const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["missing"] = missing;
    j["distro"] = distro;
    j["install_cmd"] = install_cmd ? nlohmann::ordered_json(*install_cmd) : nlohmann::ordered_json(nullptr);
    j["can_install"] = can_install;
    return j;
}

SystemProbe real_system() {
    SystemProbe p;
    p.os_release = [] {
        for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(file);
            if (in) {
                std::stringstream s;
                s << in.rdbuf();
                return s.str();
            }
        }
        return std::string();
    };
    p.installed = [](std::string_view package) -> std::optional<bool> {
        if (platform::find_program("dpkg-query").empty()) return std::nullopt;
        const Ran r = run("dpkg-query", {"-W", "-f=${db:Status-Status}", std::string(package)});
        return r.status == 0 && r.out == "installed";
    };
    p.privilege_prompt = [] { return platform::can_elevate(); };
    return p;
}

SysDeps sysdeps_check(const SystemProbe& system) {
    SysDeps d;
    const std::string release = system.os_release();
    d.distro = os_release_field(release, "ID");
    if (d.distro.empty()) d.distro = "linux";
    if (!debian_family(release)) return d;  // no package names known for this system
    for (auto package : k_needed) {
        auto installed = system.installed(package);
        if (installed && !*installed) d.missing.emplace_back(package);
    }
    d.ok = d.missing.empty();
    if (!d.ok) {
        std::string cmd = "sudo apt-get install";
        for (const auto& m : d.missing) cmd += " " + m;
        d.install_cmd = cmd;
        d.can_install = system.privilege_prompt();
    }
    return d;
}

Result<> sysdeps_install(const SystemProbe& system) {
    const SysDeps d = sysdeps_check(system);
    if (d.ok) return {};
    if (!d.can_install) return fail(Error::message("unsupported"));
    // Only root's own apt-get, through root's own pkexec: none from a folder the user can write.
    const std::string apt_get = platform::find_root_program("apt-get");
    if (apt_get.empty()) return fail(Error::message("unsupported"));
    std::vector<std::string> args{"install", "-y", "--no-install-recommends"};
    // Only names of the fixed list reach the command line.
    for (const auto& m : d.missing) args.push_back(m);
    const auto ran = platform::run_elevated({.file = apt_get, .args = std::move(args), .dir = "/"});
    if (!ran && ran.error().code == "unavailable") return fail(Error::message("unsupported"));
    if (!ran) return fail("install_failed", "apt-get: " + ran.error().code);
    if (*ran != 0) return fail("install_failed", "apt-get: " + std::to_string(*ran));
    return {};
}

}  // namespace velorn::app::sysdeps
