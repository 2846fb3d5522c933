#pragma once
// Encrypted file and folder names: base64url of the name sealed under a sub-key of the master key,
// bound to the object's kind and id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

struct NameIn {
    std::string name;
    std::string kind;                // "file" or "folder"
    std::optional<std::string> oid;  // absent or null: none
};

// "ad 1–160 bayt olmalı" unless the name has 1 to 160 bytes.
Result<std::string> encrypt_name(const Key32& master, std::string_view name, std::uint8_t kind, const Id16& oid);

// All or nothing: the first failing item's text ("ad türü geçersiz", "oid_required", "oid geçersiz", ...).
Result<std::vector<std::string>> encrypt_names(const Key32& master, const std::vector<NameIn>& items);
// One entry per item: the name, or none where the item cannot be read.
std::vector<std::optional<std::string>> decrypt_names(const Key32& master, const std::vector<NameIn>& items);

}  // namespace velorn::core::secure::area
