#pragma once
// The manifest's records as data: for each record its fields in declared order, with the JSON type,
// whether the field is required, optional (null or absent: not given) or empty when absent, and
// where the value goes. The reader (manifest_read.cpp) walks these tables; nothing else knows the
// record layouts.

#include <cstdint>
#include <span>
#include <string_view>

namespace velorn::core::ext {

enum class Kind : std::uint8_t {
    Str,      // a string
    U32,      // an integer 0..4294967295
    U8,       // an integer 0..255
    Bool,     // true or false
    Any,      // any JSON value, held as read
    Map,      // a JSON object of any values
    Record,   // a record: object, or array in field order
    List,     // an array of `item`
    Points,   // contribution points: an object of lists of contributions
    Trigger,  // {"schedule": s} or {"event": s}
};

enum class Presence : std::uint8_t { Required, Optional, DefaultEmpty };

struct RecordType;

struct FieldType {
    Kind kind;
    const RecordType* record = nullptr;   // Record
    const FieldType* item = nullptr;      // List: the items; Points: the list of one point
    void* (*push)(void* list) = nullptr;  // List: appends an item and returns it
};

struct Field {
    std::string_view name;
    const FieldType* type;
    Presence presence;
    void* (*slot)(void* record);  // gives the member (an optional member is made given) and returns it
};

struct RecordType {
    std::string_view name;  // as messages name it: "Page" in "struct Page"
    std::span<const Field> fields;
};

const FieldType& manifest_field_type();

}  // namespace velorn::core::ext
