#pragma once
// The LAN allow list file `link_lan.json`: {"devices": {"<device id>": {"pk", "name", "platform",
// "at"}}}, the devices that may link with this one over the LAN without the service.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::link::lan {

inline constexpr std::string_view k_allow_file = "link_lan.json";

struct AllowEntry {
    std::string pk;  // Base64 of the static public key; checked only when the device is looked up
    std::string name;
    std::string platform;
    std::int64_t at = 0;  // Unix milliseconds

    bool operator==(const AllowEntry&) const = default;
};

// By member name (the device id in decimal), in byte order.
using AllowTable = std::map<std::string, AllowEntry, std::less<>>;

// The table of a whole file. Each entry is an object (other members skipped, each field exactly once)
// or an array of the four values; a later member of the same device wins. Any problem fails the whole
// read with "invalid_allow_list" and the reader's message.
Result<AllowTable> lan_peers_read(std::string_view text);
// The file's text: {"devices": {id: {pk, name, platform, at}}}, the form the reader takes.
std::string lan_allow_write(const AllowTable& table);

}  // namespace velorn::core::link::lan
