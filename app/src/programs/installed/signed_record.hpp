#pragma once
// The catalogue's signed description of a program package: checked against the trusted Ed25519 key
// over the exact bytes received, then against what the user asked for. Pure; any thread.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::app::programs::installed {

struct PackageRecord {
    std::string kind;
    std::string id;
    std::string version;
    std::string platform;
    std::string fileName;
    std::string sha256;
    std::optional<std::string> minOsVersion;
    std::optional<std::string> issuedAt;
    nlohmann::ordered_json raw;  // the whole text, unknown keys included
    std::uint64_t size = 0;
};

using SigningKey = std::array<unsigned char, 32>;

// A key given as 44 characters of standard base64; none when it is not one.
std::optional<SigningKey> parse_program_signing_key(std::string_view base64);

// The package's file extension for a known platform tag.
std::optional<std::string> program_platform_ext(std::string_view platform);
bool program_package_file_name_ok(std::string_view name, std::string_view platform);

// Errors are the user's texts (Error::message).
Result<PackageRecord> program_signed_record_check(std::string_view record_text, std::string_view signature_text,
                                                  const SigningKey& key, std::string_view id,
                                                  std::string_view version, std::string_view platform);

}  // namespace velorn::app::programs::installed
