// Reading and writing the clipboard item record.

#include "core/src/clipsync/item.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "core/src/base/json_strict.hpp"
#include "core/src/sync/record_reader.hpp"

namespace velorn::core::clipsync {

namespace {

using Json = nlohmann::ordered_json;
using sync::rec::Field;
using sync::rec::Presence;

template <class T, class Read>
std::function<Result<>(const Json&)> clip_item_optional(std::optional<T>& out, Read read) {
    return [&out, read](const Json& v) -> Result<> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out = VL_TRY(read(v));
        return {};
    };
}

Result<std::vector<std::string>> clip_item_strings(const Json& v) {
    return sync::rec::read_list<std::string>(v, sync::rec::as_string);
}

template <class T>
Json clip_item_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Result<ClipItem> clip_item_from_json(const Json& value) {
    ClipItem item;
    const std::array<Field, 12> fields{{
        Field{"id", Presence::Required, [&](const Json& v) -> Result<> { item.id = VL_TRY(sync::rec::as_i64(v)); return {}; }, {}},
        Field{"deviceId", Presence::Required,
              [&](const Json& v) -> Result<> { item.device_id = VL_TRY(sync::rec::as_i64(v)); return {}; }, {}},
        Field{"deviceName", Presence::Optional, clip_item_optional(item.device_name, sync::rec::as_string), {}},
        Field{"kind", Presence::Required, [&](const Json& v) -> Result<> { item.kind = VL_TRY(sync::rec::as_string(v)); return {}; }, {}},
        Field{"mime", Presence::Optional, clip_item_optional(item.mime, sync::rec::as_string), {}},
        Field{"fileName", Presence::Optional, clip_item_optional(item.file_name, sync::rec::as_string), {}},
        Field{"size", Presence::Optional, clip_item_optional(item.size, sync::rec::as_i64), {}},
        Field{"hash", Presence::Optional, clip_item_optional(item.hash, sync::rec::as_string), {}},
        Field{"createdAt", Presence::Optional, clip_item_optional(item.created_at, sync::rec::as_string), {}},
        Field{"text", Presence::Optional, clip_item_optional(item.text, sync::rec::as_string), {}},
        Field{"textTruncated", Presence::Optional, clip_item_optional(item.text_truncated, sync::rec::as_bool), {}},
        Field{"blocks", Presence::Optional, clip_item_optional(item.blocks, clip_item_strings), {}},
    }};
    VL_TRY(sync::rec::read_record(value, {"ClipItem", true, 12}, fields));
    return item;
}

Result<ClipItem> clip_item_read(std::string_view text) {
    const Json value = VL_TRY(parse_ordered_json(text, DuplicateKeys::Refuse));
    return clip_item_from_json(value);
}

Json clip_item_json(const ClipItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["deviceId"] = item.device_id;
    j["deviceName"] = clip_item_value(item.device_name);
    j["kind"] = item.kind;
    j["mime"] = clip_item_value(item.mime);
    j["fileName"] = clip_item_value(item.file_name);
    j["size"] = clip_item_value(item.size);
    j["hash"] = clip_item_value(item.hash);
    j["createdAt"] = clip_item_value(item.created_at);
    j["text"] = clip_item_value(item.text);
    j["textTruncated"] = clip_item_value(item.text_truncated);
    j["blocks"] = clip_item_value(item.blocks);
    return j;
}

std::string clip_item_write(const ClipItem& item) {
    return clip_item_json(item).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velorn::core::clipsync
