#pragma once
// The canonical JSON form that signatures over release records are made on: members ordered by their
// keys as UTF-16 code units, no white space, the minimal string escapes, integers only, written in
// full. Equal values give equal bytes. Pure; any thread.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::core::ext {

// Appends the canonical form of `value` to `out`. A number with a fraction or an exponent fails with
// "kanonik JSON: tam sayı olmayan sayı <n>"; what was appended before stays in `out`.
Result<void> ext_canon_value(const nlohmann::json& value, std::string& out);
Result<void> ext_canon_value(const nlohmann::ordered_json& value, std::string& out);

Result<std::string> canonical_json_bytes(const nlohmann::json& value);
Result<std::string> canonical_json_bytes(const nlohmann::ordered_json& value);

// "yayın kaydı: <reader's message>", for a release record that does not read.
Error release_record_read_error(std::string_view reader_message);

}  // namespace velorn::core::ext
