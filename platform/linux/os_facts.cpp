#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "platform/include/fault_catcher.hpp"

namespace velorn::platform {
namespace {

// PRETTY_NAME of an os-release file, unquoted; empty when absent.
std::string pretty_name(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string v = line.substr(12);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

}  // namespace

const OsFacts& os_facts() {
    static const OsFacts k_facts = [] {
        OsFacts f;
        f.platform = "linux";
        f.os_version = pretty_name("/etc/os-release");
        if (f.os_version.empty()) f.os_version = pretty_name("/usr/lib/os-release");
        if (f.os_version.empty()) f.os_version = "linux";
        utsname u{};
        f.arch = ::uname(&u) == 0 ? u.machine : "x86_64";
        return f;
    }();
    return k_facts;
}

}  // namespace velorn::platform
