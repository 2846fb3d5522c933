#pragma once
// A clip's content as content-addressed blocks: the whole hash, the 4 MiB block hashes, the body of
// the item creation, and which blocks a block check's answer asks for.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::clipsync {

// A content of at most this many bytes may be sent (50 MiB, the service's limit).
inline constexpr std::uint64_t k_content_limit_bytes = 52'428'800;

struct ContentBlocks {
    std::string hash;                 // of the whole content
    std::vector<std::string> blocks;  // one per 4 MiB block, in order; none for an empty content
};

ContentBlocks cut_content_blocks(std::span<const std::uint8_t> bytes);

// The blocks to upload after a block check answered `status` with `body`. A 2xx answer must be an
// object whose "missing" is an array of strings; any other 2xx answer, like any other status, asks
// for every block, so that no item points at blocks nobody stored.
std::vector<std::string> missing_blocks_from_check(int status, std::string_view body,
                                                   const std::vector<std::string>& all);

// Indexes of the blocks in content order whose hash is in `missing`.
std::vector<std::size_t> blocks_to_upload(const std::vector<std::string>& blocks, const std::vector<std::string>& missing);

struct ClipBlob {
    std::string kind;  // "image" or "file"
    std::string mime;
    std::string file_name;
    std::vector<std::uint8_t> bytes;
};

// The item creation bodies: {"kind":"text","text"} and {"kind","mime","fileName","size","hash","blocks"}.
nlohmann::ordered_json text_item_body(const std::string& text);
nlohmann::ordered_json content_item_body(const ClipBlob& blob, const ContentBlocks& cut);

}  // namespace velorn::core::clipsync
