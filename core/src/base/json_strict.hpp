#pragma once
// JSON reading without exceptions. The strict form refuses an object that names one key twice,
// for formats where a repeated key would make the reading ambiguous.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/wiped_json.hpp"

namespace velorn {

// Refuse: a repeated key anywhere fails the text. NullRecord: for files that are lists of records
// (`{"list": [record, ...]}`), a value two levels down that holds a repeated key anywhere inside it
// becomes null, so the reader sets that record aside alone; a repeated key higher up fails the text.
enum class DuplicateKeys { Allow, Refuse, NullRecord };

// Deepest nesting of arrays and objects a parsed value may have. nlohmann reads any depth without
// recursion, but copying, dumping and comparing a value recurse once per level: a few hundred
// kilobytes of "[" from outside would overflow a thread's stack.
inline constexpr std::size_t k_json_max_depth = 512;

// Whether the arrays and objects of `text` (read as JSON, strings skipped) nest at most `max_depth`
// deep. One pass over the bytes; says nothing else about the text.
bool json_depth_within(std::string_view text, std::size_t max_depth = k_json_max_depth);

// Parses `text`; errors have code "invalid_json" with the parser's position in the detail (or
// "nesting deeper than 512" for a value nested past `k_json_max_depth`), or "duplicate_key" with
// the key when `dup` is Refuse or NullRecord.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys dup = DuplicateKeys::Allow);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                  DuplicateKeys dup = DuplicateKeys::Allow);
// The same into JSON whose texts are wiped when released (a document carrying a credential).
Result<WipedJson> parse_wiped_json(std::string_view text, DuplicateKeys dup = DuplicateKeys::Allow);

// nlohmann's `parse(text, nullptr, false)` for text from outside: a discarded value when the text
// does not read or nests past `k_json_max_depth`.
nlohmann::json parse_json_or_discarded(std::string_view text);
nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text);

// Reading a text value by value, for readers that check a format while the text is read and say
// where they stopped. The text is read once, front to back, without recursion; each handler gets
// the bytes read so far in `at` (the end of the key or value it is told about) and returns false to
// stop, with its message in `error`.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual bool null_value() = 0;
    virtual bool boolean(bool v) = 0;
    virtual bool integer(std::int64_t v) = 0;  // negative integers
    virtual bool unsigned_integer(std::uint64_t v) = 0;
    virtual bool floating(double v) = 0;  // a fraction or exponent, or an integer past 64 bits
    virtual bool string(std::string& v) = 0;
    virtual bool key(std::string& k) = 0;
    virtual bool begin_object() = 0;
    virtual bool end_object() = 0;
    virtual bool begin_array() = 0;
    virtual bool end_array() = 0;

    std::size_t at = 0;
    std::string error;
};

struct JsonReadError {
    std::string message;  // the handler's or the syntax error's text, without the position
    std::size_t line = 0;  // 1-based
    std::size_t column = 0;  // bytes read on that line; 0 before the first
    // "<message> at line L column C"
    std::string text() const;
};

// Reads `text` as one value followed by white space only. Syntax errors have the texts
// "EOF while parsing a value" (an object, a list, a string), "expected `:`", "expected `,` or `}`",
// "expected `,` or `]`", "key must be a string", "trailing comma", "trailing characters",
// "expected value", "expected ident", "invalid number", "number out of range", "invalid escape",
// "control character (\u0000-\u001F) found while parsing a string", "invalid unicode code point";
// arrays and objects nested deeper than `max_depth` fail with "recursion limit exceeded". A
// byte-order mark is not white space. Returns nothing when the whole text was read.
std::optional<JsonReadError> read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth);

}  // namespace velorn
