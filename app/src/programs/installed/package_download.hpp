#pragma once
// Downloading a catalogue package: the signed record checked first, a partial file resumed with a range
// request when the server answers it correctly, the finished file checked against the record before it
// is moved into place and registered for installing. Blocking: run on the blocking pool.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::installed {

struct DownloadArgs {
    std::string id;
    std::string version;
    std::string platform;
    std::string signedRecord;
    std::string signature;
};

// {path, fileName, size}, or the user's error text.
Result<nlohmann::ordered_json> program_download_run(lib::App& app, const DownloadArgs& args);

// How an answer to a package request is taken: the byte position writing starts at, or a refusal.
struct ResponseRestart {};
struct ResponseBlocked {};
struct ResponseFailed {
    long status;
};
using ResponseCheck = std::variant<std::uint64_t, ResponseRestart, ResponseBlocked, ResponseFailed>;
ResponseCheck package_response_check(long status, std::uint64_t offset, const std::optional<std::string>& content_range,
                                     std::uint64_t size);

// One address path segment: ASCII letters, digits and - . _ ~ as they are, every other byte as %XX.
std::string percent_encode_segment(std::string_view s);

// The trusted key: VELORN_PROGRAMS_PUBKEY from the environment, else the build's setting of that name.
std::string program_signing_key_text();

}  // namespace velorn::app::programs::installed
