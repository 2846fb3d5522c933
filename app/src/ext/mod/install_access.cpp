#include "app/src/ext/mod/install_access.hpp"

#include <array>

#include "core/src/ext/record_read.hpp"

namespace velorn::app::ext {
namespace {

using ojson = nlohmann::ordered_json;

using core::ext::RecordField;

const std::array<RecordField<BlockItem>, 3> k_block_fields = {{
    {"id", true, [](const ojson& v, BlockItem& b) { return core::ext::read_text_field(v, b.id); }},
    {"versions", true, [](const ojson& v, BlockItem& b) { return core::ext::read_texts_field(v, b.versions); }},
    {"reason", false, [](const ojson& v, BlockItem& b) { return core::ext::read_text_field(v, b.reason); }},
}};

template <class Pick>
std::vector<InstallEntry> copy_entries(ExtState& state, Pick pick) {
    std::vector<InstallEntry> out;
    std::lock_guard lock(state.mutex);
    for (const auto& [key, entry] : state.registry)
        if (pick(entry)) out.push_back(entry);
    return out;
}

}  // namespace

bool ext_install_usable(const InstallEntry& e) { return e.enabled && !e.blocked && !e.error && e.manifest; }

std::optional<InstallEntry> ext_find_install(ExtState& state, std::string_view id) {
    std::lock_guard lock(state.mutex);
    auto it = state.registry.find(std::string(id));
    if (it == state.registry.end()) return std::nullopt;
    return it->second;
}

bool ext_remove_dev_install(ExtState& state, const std::string& id) {
    std::lock_guard lock(state.mutex);
    auto it = state.registry.find(id);
    if (it == state.registry.end() || !it->second.dev) return false;
    state.registry.erase(it);
    return true;
}

std::vector<InstallEntry> ext_installs_snapshot(ExtState& state) {
    return copy_entries(state, [](const InstallEntry& e) { return !e.copy_of; });
}

std::vector<InstallEntry> ext_copies_of(ExtState& state, std::string_view owner) {
    return copy_entries(state, [owner](const InstallEntry& e) { return e.copy_of && *e.copy_of == owner; });
}

Result<std::vector<BlockItem>> block_items_from_json(const ojson& value) {
    if (!value.is_array()) return fail(Error::message(*core::ext::wrong_type(value, "a sequence")));
    std::vector<BlockItem> items;
    for (const auto& v : value)
        items.push_back(VL_TRY(core::ext::read_record_fields<BlockItem>(v, "BlockItem", k_block_fields)));
    return items;
}

std::optional<std::string> ext_blocked_reason(std::string_view id, std::string_view version, const ojson& blocked,
                                              const std::vector<BlockItem>& block_list) {
    if (!blocked.is_null()) {
        if (blocked.is_object()) {
            auto r = blocked.find("reason");
            if (r != blocked.end() && r->is_string()) return r->get<std::string>();
        }
        return "Engellendi";
    }
    for (const BlockItem& item : block_list) {
        if (item.id != id) continue;
        for (const std::string& v : item.versions)
            if (v == "*" || v == version) return item.reason.empty() ? std::string("Engellendi") : item.reason;
    }
    return std::nullopt;
}

ojson server_response_data(ojson value) {
    if (value.is_object() && value.contains("success") && value.contains("data")) return std::move(value["data"]);
    return value;
}

}  // namespace velorn::app::ext
