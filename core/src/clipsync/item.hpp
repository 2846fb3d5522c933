#pragma once
// The service's record of one clipboard item, its reader and its writer. Twelve fields in a fixed
// order: the order of the writer and of the reader's array form.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::clipsync {

struct ClipItem {
    std::int64_t id = 0;
    std::int64_t device_id = 0;
    std::optional<std::string> device_name;
    std::string kind;  // "text", "image", "file"; others carried unchanged
    std::optional<std::string> mime;
    std::optional<std::string> file_name;
    std::optional<std::int64_t> size;
    std::optional<std::string> hash;
    std::optional<std::string> created_at;
    std::optional<std::string> text;
    std::optional<bool> text_truncated;
    std::optional<std::vector<std::string>> blocks;

    bool operator==(const ClipItem&) const = default;
};

// Reads a JSON text: an object (keys in any order, unknown keys skipped, a repeated key refused,
// `id`, `deviceId` and `kind` required, null as absent) or an array of the twelve values. Codes:
// "invalid_json", "duplicate_key", "invalid_record".
Result<ClipItem> clip_item_read(std::string_view text);
// The same rules for a value already parsed (a command's argument); repeated keys are the parser's.
Result<ClipItem> clip_item_from_json(const nlohmann::ordered_json& value);

// Compact JSON, all twelve keys in order, absent values as null.
std::string clip_item_write(const ClipItem& item);
nlohmann::ordered_json clip_item_json(const ClipItem& item);

}  // namespace velorn::core::clipsync
