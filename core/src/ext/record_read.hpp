#pragma once
// Reading records that come from the service (release records, install lists, block lists) out of a
// parsed JSON value: an object gives the fields by key (undeclared keys skipped), an array by
// position (it may stop before the first field that is not required; longer is refused). Messages
// in the JSON reader's words: "missing field `k`", "invalid type: null, expected a string", ...

#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/base/json_fields.hpp"

namespace velorn::core::ext {

using RecordJson = nlohmann::ordered_json;
// The message of a field's problem, or none.
using FieldProblem = std::optional<std::string>;

template <class Rec>
struct RecordField {
    std::string_view key;
    bool required;
    FieldProblem (*read)(const RecordJson&, Rec&);
};

inline std::string record_found(const RecordJson& v) { return json_found(nlohmann::json(v)); }

inline FieldProblem wrong_type(const RecordJson& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", record_found(v), expected);
}

FieldProblem read_text_field(const RecordJson& v, std::string& out);
FieldProblem read_opt_text_field(const RecordJson& v, std::optional<std::string>& out);
FieldProblem read_bool_field(const RecordJson& v, bool& out);
FieldProblem read_u64_field(const RecordJson& v, std::uint64_t& out);
FieldProblem read_texts_field(const RecordJson& v, std::vector<std::string>& out);
FieldProblem read_object_field(const RecordJson& v, RecordJson& out);

template <class Rec>
Result<Rec> read_record_fields(const RecordJson& value, std::string_view name, std::span<const RecordField<Rec>> fields,
                               Rec rec = {}) {
    auto bad = [](std::string text) { return fail(Error::message(std::move(text))); };
    const auto length_error = [&] {
        return bad(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name,
                               fields.size()));
    };
    if (value.is_array()) {
        if (value.size() > fields.size()) return length_error();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= value.size()) {
                if (fields[i].required) return length_error();
                continue;
            }
            if (auto e = fields[i].read(value[i], rec)) return bad(*e);
        }
        return rec;
    }
    if (!value.is_object())
        return bad(fmt::format("invalid type: {}, expected struct {}", record_found(value), name));
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != it.key()) continue;
            if (auto e = fields[i].read(it.value(), rec)) return bad(*e);
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return bad(fmt::format("missing field `{}`", fields[i].key));
    return rec;
}

}  // namespace velorn::core::ext
