#include "core/src/sync/device/fingerprint.hpp"

#include <cctype>
#include <cstdlib>
#include <span>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/safe_names.hpp"

namespace velorn::core::sync::device {
namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\0' || std::isspace(static_cast<unsigned char>(s.back()))))
        s.remove_suffix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return std::string(s);
}

std::string machine_id() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto text = fs::read_file(file)) {
            std::string id = trimmed(*text);
            if (!id.empty()) return id;
        }
    }
    return "unknown-machine";
}

std::string user_name() {
    for (const char* name : {"USER", "USERNAME"}) {
        const char* v = std::getenv(name);
        if (v && is_utf8(v)) return v;
    }
    return {};
}

}  // namespace

std::string fingerprint_of(std::string_view machine, std::string_view user) {
    std::string text(machine);
    text += user;
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string device_fingerprint() { return fingerprint_of(machine_id(), user_name()); }

}  // namespace velorn::core::sync::device
