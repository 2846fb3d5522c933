// Cutting a clip into blocks and reading the block check's answer.

#include "core/src/clipsync/content_blocks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "core/src/base/json_strict.hpp"
#include "core/src/sync/block_hash.hpp"

namespace velorn::core::clipsync {

ContentBlocks cut_content_blocks(std::span<const std::uint8_t> bytes) {
    ContentBlocks out;
    out.hash = sync::sha256_hex(bytes);
    for (std::size_t at = 0; at < bytes.size(); at += sync::k_block_size) {
        out.blocks.push_back(sync::sha256_hex(bytes.subspan(at, std::min(sync::k_block_size, bytes.size() - at))));
    }
    return out;
}

std::vector<std::string> missing_blocks_from_check(int status, std::string_view body,
                                                   const std::vector<std::string>& all) {
    if (status < 200 || status > 299) return all;
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return all;
    auto it = parsed->find("missing");
    if (it == parsed->end() || !it->is_array()) return all;
    std::vector<std::string> missing;
    for (const auto& v : *it) {
        if (!v.is_string()) return all;
        missing.push_back(v.get<std::string>());
    }
    return missing;
}

std::vector<std::size_t> blocks_to_upload(const std::vector<std::string>& blocks, const std::vector<std::string>& missing) {
    const std::set<std::string> wanted(missing.begin(), missing.end());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (wanted.contains(blocks[i])) out.push_back(i);
    }
    return out;
}

nlohmann::ordered_json text_item_body(const std::string& text) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = "text";
    j["text"] = text;
    return j;
}

nlohmann::ordered_json content_item_body(const ClipBlob& blob, const ContentBlocks& cut) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = blob.kind;
    j["mime"] = blob.mime;
    j["fileName"] = blob.file_name;
    j["size"] = static_cast<std::uint64_t>(blob.bytes.size());
    j["hash"] = cut.hash;
    j["blocks"] = cut.blocks;
    return j;
}

}  // namespace velorn::core::clipsync
