#include "core/src/ext/manifest_read.hpp"

// The manifest is read in one pass over the text: each key and value is checked against the record
// tables as it is read, and goes straight into its member. A fault stops reading at that place.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/src/base/json_fields.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/ext/manifest_fields.hpp"

namespace velorn::core::ext {
namespace {

using Json = nlohmann::ordered_json;

// The manifest's own object is the first level.
constexpr std::size_t k_manifest_max_depth = 127;

enum class FrameKind : std::uint8_t { Record, RecordSeq, List, Points, Value };

struct Frame {
    FrameKind kind = FrameKind::Value;
    const FieldType* type = nullptr;  // Record, RecordSeq: the record; List, Points: the list type
    void* target = nullptr;           // the record, the vector, the map or the JSON value being filled
    std::uint32_t seen = 0;           // Record: fields read
    std::uint32_t count = 0;     // RecordSeq: elements taken; List and JSON array: items; JSON object: keys
    int pending = -1;            // Record: field of the last key
    std::string key;             // JSON object, Points: the last key
    Trigger* trigger = nullptr;  // the JSON frame that holds a whole trigger item
};

Frame new_frame(FrameKind kind, const FieldType* type, void* target) {
    Frame f;
    f.kind = kind;
    f.type = type;
    f.target = target;
    return f;
}

// Where the next value goes.
struct Dest {
    const FieldType* type;
    bool null_absent;    // null leaves the member not given
    Frame* parent;       // none for the whole text
    const Field* field;  // Record, RecordSeq
};

std::string expected_text(const FieldType& t) {
    switch (t.kind) {
        case Kind::Str:
            return "a string";
        case Kind::U32:
            return "u32";
        case Kind::U8:
            return "u8";
        case Kind::Bool:
            return "a boolean";
        case Kind::Map:
        case Kind::Points:
            return "a map";
        case Kind::List:
            return "a sequence";
        case Kind::Record:
            return "struct " + std::string(t.record->name);
        case Kind::Any:
        case Kind::Trigger:
            break;
    }
    return "a value";
}

constexpr std::string_view k_no_trigger = "data did not match any variant of untagged enum Trigger";

class ManifestEvents final : public JsonEvents {
  public:
    Manifest manifest;
    std::string field;  // where a fault stopped reading

    // Where reading stopped on a fault of the text itself (syntax, nesting).
    std::string where() const {
        std::string p = path(true);
        if (!p.empty() && p.front() == '.') p.erase(0, 1);
        return p;
    }

    bool null_value() override {
        const Dest d = next();
        if (!d.type) return false;
        if (d.null_absent) return true;
        if (d.type->kind == Kind::Any) return set_json(d, Json(nullptr));
        return type_fault(*d.type, "null");
    }

    bool boolean(bool v) override {
        const Dest d = next();
        if (!d.type) return false;
        if (d.type->kind == Kind::Bool) {
            *static_cast<bool*>(open(d)) = v;
            return true;
        }
        if (d.type->kind == Kind::Any) return set_json(d, Json(v));
        return type_fault(*d.type, fmt::format("boolean `{}`", v));
    }

    bool integer(std::int64_t v) override { return number(Json(v)); }
    bool unsigned_integer(std::uint64_t v) override { return number(Json(v)); }
    bool floating(double v) override { return number(Json(v)); }

    bool string(std::string& v) override {
        const Dest d = next();
        if (!d.type) return false;
        if (d.type->kind == Kind::Str) {
            *static_cast<std::string*>(open(d)) = std::move(v);
            return true;
        }
        if (d.type->kind == Kind::Any) return set_json(d, Json(std::move(v)));
        return type_fault(*d.type, json_found(nlohmann::json(v)));
    }

    bool key(std::string& k) override {
        Frame& f = m_frames.back();
        if (f.kind == FrameKind::Value || f.kind == FrameKind::Points) {
            f.key = std::move(k);
            ++f.count;
            return true;
        }
        const auto fields = f.type->record->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != k) continue;
            if (f.seen & (1u << i))
                return fault(fmt::format("duplicate field `{}`", k), path(false) + "." + k);
            f.seen |= 1u << i;
            f.pending = static_cast<int>(i);
            return true;
        }
        return fault(fmt::format("unknown field `{}`, expected {}", k, field_list(fields)),
                     path(false) + "." + k);
    }

    bool begin_object() override { return begin(true); }
    bool begin_array() override { return begin(false); }

    bool end_object() override {
        Frame& f = m_frames.back();
        if (f.kind == FrameKind::Record) {
            const auto fields = f.type->record->fields;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].presence == Presence::Required && !(f.seen & (1u << i)))
                    return fault(fmt::format("missing field `{}`", fields[i].name),
                                 path(false) + "." + std::string(fields[i].name));
            }
        }
        return end();
    }

    bool end_array() override {
        Frame& f = m_frames.back();
        if (f.kind == FrameKind::RecordSeq) {
            const auto& rec = *f.type->record;
            for (std::size_t i = f.count; i < rec.fields.size(); ++i) {
                if (rec.fields[i].presence == Presence::Required)
                    return fault(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                             rec.name, rec.fields.size(), rec.fields.size() == 1 ? "" : "s"),
                                 path(false));
            }
        }
        return end();
    }

  private:
    bool fault(std::string message, std::string where) {
        error = std::move(message);
        field = std::move(where);
        if (!field.empty() && field.front() == '.') field.erase(0, 1);
        return false;
    }

    bool type_fault(const FieldType& t, const std::string& found) {
        if (t.kind == Kind::Trigger) return fault(std::string(k_no_trigger), path(true));
        return fault(fmt::format("invalid type: {}, expected {}", found, expected_text(t)), path(true));
    }

    static std::string field_list(std::span<const Field> fields) {
        if (fields.size() == 1) return fmt::format("`{}`", fields[0].name);
        if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].name, fields[1].name);
        std::string names;
        for (const auto& f : fields) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", f.name);
        return "one of " + names;
    }

    // The path of the value being read; without the child of the innermost frame when `child` is false.
    std::string path(bool child) const {
        std::string p;
        for (std::size_t i = 0; i < m_frames.size(); ++i) {
            const Frame& f = m_frames[i];
            if (i + 1 == m_frames.size() && !child) break;
            switch (f.kind) {
                case FrameKind::Record:
                    if (f.pending >= 0) p += "." + std::string(f.type->record->fields[f.pending].name);
                    break;
                case FrameKind::RecordSeq:
                    if (f.count > 0) p += "." + std::string(f.type->record->fields[f.count - 1].name);
                    break;
                case FrameKind::List:
                    if (f.count > 0) p += fmt::format("[{}]", f.count - 1);
                    break;
                case FrameKind::Points:
                    if (f.count > 0) p += "." + f.key;
                    break;
                case FrameKind::Value:
                    if (f.count == 0) break;
                    if (static_cast<const Json*>(f.target)->is_array()) {
                        p += fmt::format("[{}]", f.count - 1);
                    } else {
                        p += "." + f.key;
                    }
                    break;
            }
        }
        return p;
    }

    // Where the value that starts now goes; a type of nullptr when it may not stand here.
    Dest next() {
        if (m_frames.empty()) return {&manifest_field_type(), false, nullptr, nullptr};
        Frame& f = m_frames.back();
        switch (f.kind) {
            case FrameKind::Record: {
                const Field& fl = f.type->record->fields[f.pending];
                return {fl.type, fl.presence == Presence::Optional, &f, &fl};
            }
            case FrameKind::RecordSeq: {
                const auto fields = f.type->record->fields;
                if (f.count >= fields.size()) {
                    fault("trailing characters", path(false));
                    return {nullptr, false, nullptr, nullptr};
                }
                const Field& fl = fields[f.count++];
                return {fl.type, fl.presence == Presence::Optional, &f, &fl};
            }
            case FrameKind::List:
                ++f.count;
                return {f.type->item, false, &f, nullptr};
            case FrameKind::Points:
                return {f.type->item, false, &f, nullptr};
            case FrameKind::Value:
                if (static_cast<Json*>(f.target)->is_array()) ++f.count;
                return {&m_any, false, &f, nullptr};
        }
        return {nullptr, false, nullptr, nullptr};
    }

    // Makes the destination's member given and returns it.
    void* open(const Dest& d) {
        if (!d.parent) return &manifest;
        Frame& p = *d.parent;
        switch (p.kind) {
            case FrameKind::Record:
            case FrameKind::RecordSeq:
                return d.field->slot(p.target);
            case FrameKind::List:
                return p.type->push(p.target);
            case FrameKind::Points: {
                // A point named again replaces the earlier list.
                auto& list = (*static_cast<Contributions*>(p.target))[p.key];
                list.clear();
                return &list;
            }
            case FrameKind::Value: {
                auto& j = *static_cast<Json*>(p.target);
                if (j.is_array()) return &j.emplace_back(nullptr);
                return &j[p.key];  // a repeated key keeps its place and takes the later value
            }
        }
        return nullptr;
    }

    Json* open_json(const Dest& d) { return static_cast<Json*>(open(d)); }

    bool set_json(const Dest& d, Json v) {
        *open_json(d) = std::move(v);
        return true;
    }

    bool number(Json v) {
        const Dest d = next();
        if (!d.type) return false;
        const Kind k = d.type->kind;
        if (k == Kind::Any) return set_json(d, std::move(v));
        if ((k == Kind::U32 || k == Kind::U8) && v.is_number_integer()) {
            const std::uint64_t max = k == Kind::U32 ? 0xFFFFFFFFu : 0xFFu;
            // "-0" comes as a signed zero
            const bool fits =
                v.is_number_unsigned() ? v.get<std::uint64_t>() <= max : v.get<std::int64_t>() == 0;
            if (fits) {
                const std::uint64_t n = v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
                void* slot = open(d);
                if (k == Kind::U32) {
                    *static_cast<std::uint32_t*>(slot) = static_cast<std::uint32_t>(n);
                } else {
                    *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(n);
                }
                return true;
            }
            return fault(fmt::format("invalid value: {}, expected {}", json_found(nlohmann::json(v)),
                                     expected_text(*d.type)),
                         path(true));
        }
        return type_fault(*d.type, json_found(nlohmann::json(v)));
    }

    bool begin(bool object) {
        const Dest d = next();
        if (!d.type) return false;
        const char* found = object ? "map" : "sequence";
        switch (d.type->kind) {
            case Kind::Record:
                m_frames.push_back(
                    new_frame(object ? FrameKind::Record : FrameKind::RecordSeq, d.type, open(d)));
                return true;
            case Kind::List:
                if (object) return type_fault(*d.type, found);
                m_frames.push_back(new_frame(FrameKind::List, d.type, open(d)));
                return true;
            case Kind::Points:
                if (!object) return type_fault(*d.type, found);
                m_frames.push_back(new_frame(FrameKind::Points, d.type, open(d)));
                return true;
            case Kind::Map:
                if (!object) return type_fault(*d.type, found);
                [[fallthrough]];
            case Kind::Any: {
                Json* j = open_json(d);
                *j = object ? Json::object() : Json::array();
                m_frames.push_back(new_frame(FrameKind::Value, nullptr, j));
                return true;
            }
            case Kind::Trigger: {
                // The item is held whole, then its form is decided.
                m_trigger_item = object ? Json::object() : Json::array();
                auto* t = static_cast<Trigger*>(open(d));
                m_frames.push_back(new_frame(FrameKind::Value, nullptr, &m_trigger_item));
                m_frames.back().trigger = t;
                return true;
            }
            default:
                return type_fault(*d.type, found);
        }
    }

    bool end() {
        Frame f = std::move(m_frames.back());
        m_frames.pop_back();
        if (!f.trigger) return true;
        const Json& item = m_trigger_item;
        if (item.is_object() && f.count == 1 && item.size() == 1 && item.begin().value().is_string()) {
            const std::string& k = item.begin().key();
            if (k == "schedule" || k == "event") {
                f.trigger->form = k == "schedule" ? Trigger::Form::Schedule : Trigger::Form::Event;
                f.trigger->value = item.begin().value().get<std::string>();
                return true;
            }
        }
        m_frames.push_back(std::move(f));  // the fault is the item's
        const bool r = fault(std::string(k_no_trigger), path(false));
        m_frames.pop_back();
        return r;
    }

    static constexpr FieldType m_any{Kind::Any};
    std::vector<Frame> m_frames;
    Json m_trigger_item;
};

}  // namespace

std::string ManifestReadError::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Manifest, ManifestReadError> manifest_read(std::string_view text) {
    ManifestEvents events;
    if (auto e = read_json_events(text, events, k_manifest_max_depth)) {
        std::string field = events.error.empty() ? events.where() : std::move(events.field);
        return std::unexpected(
            ManifestReadError{std::move(e->message), std::move(field), e->line, e->column});
    }
    return std::move(events.manifest);
}

}  // namespace velorn::core::ext
