#pragma once
// The OpenSSH server of scripts/servers/sshd, as the application tests reach it.

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace velorn::test::sshd {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline bool available() { return !env("VELORN_SSHD_PORT").empty(); }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The arguments of ssh_connect and sftp_connect with the test account's password.
inline nlohmann::json login(const std::string& session_id) {
    return {{"sessionId", session_id},
            {"host", "127.0.0.1"},
            {"port", std::stoi(env("VELORN_SSHD_PORT"))},
            {"username", env("VELORN_SSHD_USER")},
            {"password", env("VELORN_SSHD_PASSWORD")}};
}

}  // namespace velorn::test::sshd

#define VELORN_NEED_SSHD()                                                                                 \
    if (!::velorn::test::sshd::available())                                                               \
    GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env"
