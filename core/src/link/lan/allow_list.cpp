#include "core/src/link/lan/allow_list.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/src/base/json_fields.hpp"

namespace velorn::core::link::lan {
namespace {

using nlohmann::json;

constexpr std::size_t k_depth_limit = 128;

constexpr std::array<JsonField, 4> k_entry = {
    {{"pk", FieldType::Str}, {"name", FieldType::Str}, {"platform", FieldType::Str}, {"at", FieldType::I64}}};

// Follows the nesting while the text is parsed: a field named twice inside one entry and nesting past
// the limit are problems the parsed value no longer shows.
struct Watch {
    struct Level {
        bool array = false;
        std::string via;  // the member name under which this level sits
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Level> levels;
    std::string problem;

    bool in_entry() const {
        return levels.size() == 3 && !levels[0].array && levels[1].via == "devices" && !levels[1].array &&
               !levels[2].array;
    }

    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        if (static_cast<std::size_t>(depth) > k_depth_limit && problem.empty())
            problem = "recursion limit exceeded";
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                Level level;
                level.array = event == json::parse_event_t::array_start;
                if (!levels.empty()) level.via = levels.back().array ? "[]" : levels.back().last_key;
                levels.push_back(std::move(level));
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!levels.empty()) levels.pop_back();
                break;
            case json::parse_event_t::key: {
                auto& level = levels.back();
                level.last_key = parsed.get<std::string>();
                const bool field = level.last_key == "pk" || level.last_key == "name" ||
                                   level.last_key == "platform" || level.last_key == "at";
                if (!level.keys.insert(level.last_key).second && field && in_entry() && problem.empty())
                    problem = "duplicate field `" + level.last_key + "`";
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    }
};

}  // namespace

Result<AllowTable> lan_peers_read(std::string_view text) {
    Watch watch;
    json root = json::parse(
        text,
        [&watch](int depth, json::parse_event_t event, json& parsed) { return watch(depth, event, parsed); },
        false);
    if (root.is_discarded()) return fail("invalid_allow_list", "not JSON");
    if (!watch.problem.empty()) return fail("invalid_allow_list", watch.problem);
    if (!root.is_object())
        return fail("invalid_allow_list", "invalid type: " + json_found(root) + ", expected struct Allow");
    auto devices = root.find("devices");
    if (devices == root.end()) return fail("invalid_allow_list", "missing field `devices`");
    if (!devices->is_object())
        return fail("invalid_allow_list", "invalid type: " + json_found(*devices) + ", expected a map");
    AllowTable table;
    for (auto it = devices->begin(); it != devices->end(); ++it) {
        auto values = read_json_fields(*it, "AllowEntry", k_entry);
        if (auto* problem = std::get_if<std::string>(&values)) return fail("invalid_allow_list", *problem);
        const auto& v = std::get<std::vector<json>>(values);
        table.insert_or_assign(it.key(), AllowEntry{v[0].get<std::string>(), v[1].get<std::string>(),
                                                    v[2].get<std::string>(), v[3].get<std::int64_t>()});
    }
    return table;
}

std::string lan_allow_write(const AllowTable& table) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::object();
    for (const auto& [id, entry] : table)
        devices[id] = {{"pk", entry.pk}, {"name", entry.name}, {"platform", entry.platform}, {"at", entry.at}};
    nlohmann::ordered_json root{{"devices", std::move(devices)}};
    return root.dump(2);
}

}  // namespace velorn::core::link::lan
