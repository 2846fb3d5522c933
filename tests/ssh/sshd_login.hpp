#pragma once
// Logging in below the commands to the OpenSSH server of scripts/servers/sshd, or to one of a test's
// own that shares its account: the account's ed25519 key, every server key accepted.

#include <cstdint>
#include <filesystem>

#include "core/src/ssh/connection.hpp"
#include "tests/ssh/app/sshd_env.hpp"

namespace velorn::test::sshd {

inline core::ssh::ConnectParams key_login(std::uint16_t port, const std::filesystem::path& store) {
    core::ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = port;
    p.username = env("VELORN_SSHD_USER");
    p.private_key = read_text(env("VELORN_SSHD_KEY"));
    p.store_path = store;
    p.asker = [](const core::ssh::HostKeyQuestion&) { return true; };
    return p;
}

}  // namespace velorn::test::sshd
