#pragma once
// The store of accepted server keys: `known_hosts.json`, one JSON object from "host:port" to the bare
// fingerprint. Read afresh for every check; nothing is cached. Blocking file access.
//
// A damaged store forgets nothing it can still read: every member that reads is kept, and a server whose
// member cannot be read (or a store with content that names no server) is never taken for a new one.
// Before the first write over a damaged store, the file is kept aside as "known_hosts.json.corrupt-N";
// such a kept copy goes on counting as a store that may hold any server's key until it is removed.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace velorn::core::ssh {

using KnownHosts = std::map<std::string, std::string>;

// The server key of a connection: the host text as given, a colon, the port.
std::string ssh_server_key(std::string_view host, std::uint16_t port);

// One reading of a store file.
struct KnownHostsRead {
    KnownHosts hosts;                           // every member whose value is a text
    std::set<std::string> unreadable_members;   // members whose value is not a text
    bool unreadable = false;                    // the file, or a part naming no server, could not be read
    bool damaged() const { return unreadable || !unreadable_members.empty(); }
};

// A missing file reads as empty and undamaged. Content that is not one JSON object is read line by line,
// so that the members of a store damaged in one place still read.
KnownHostsRead ssh_known_hosts_read(const std::filesystem::path& path);

// The members that read.
KnownHosts ssh_known_hosts_load(const std::filesystem::path& path);

// What the store and its kept copies say about one server.
struct KnownHostLookup {
    std::optional<std::string> stored;      // the stored value as written
    std::optional<std::string> unreadable;  // else: the name of a file that may hold its key but cannot be read
};
KnownHostLookup ssh_known_hosts_find(const std::filesystem::path& path, const std::string& server_key);

// Pretty-printed with two spaces, written atomically. A failure is logged only.
void ssh_known_hosts_save(const std::filesystem::path& path, const KnownHosts& hosts);

// Sets one member: load, change and save under one process-wide lock, so that two acceptances at the
// same time both stay. A damaged store is kept aside first; when that fails nothing is written.
void ssh_known_hosts_set(const std::filesystem::path& path, const std::string& server_key,
                         const std::string& bare_fingerprint);

}  // namespace velorn::core::ssh
