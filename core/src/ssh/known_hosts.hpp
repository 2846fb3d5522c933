#pragma once
// The store of accepted server keys: `known_hosts.json`, one JSON object from "host:port" to the bare
// fingerprint. Read afresh for every check; nothing is cached. Blocking file access.

#include <filesystem>
#include <map>
#include <string>

namespace velorn::core::ssh {

using KnownHosts = std::map<std::string, std::string>;

// The server key of a connection: the host text as given, a colon, the port.
std::string ssh_server_key(std::string_view host, std::uint16_t port);

// Missing, unreadable or invalid content (not a JSON object of strings) reads as empty.
KnownHosts ssh_known_hosts_load(const std::filesystem::path& path);

// Pretty-printed with two spaces, written atomically. A failure is logged only.
void ssh_known_hosts_save(const std::filesystem::path& path, const KnownHosts& hosts);

// Sets one member: load, change and save under one process-wide lock, so that two acceptances at the
// same time both stay.
void ssh_known_hosts_set(const std::filesystem::path& path, const std::string& server_key,
                         const std::string& bare_fingerprint);

}  // namespace velorn::core::ssh
