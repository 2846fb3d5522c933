#pragma once
// The sync service's answers: the change feed, the commit answer, and the lists of a device's roots
// and mirrors. A bad answer is refused whole (no partial result) with a decode failure.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/config.hpp"

namespace velorn::core::sync {

// One entry of the change feed: a node of a device's synced tree.
struct NodeChange {
    std::int64_t id = 0;
    std::int64_t device_id = 0;  // the namespace
    std::string path;
    std::string kind;  // "dir" marks a folder; anything else is a file
    std::optional<std::int64_t> version_id;
    std::optional<std::int64_t> size;
    std::optional<std::string> hash;
    bool is_deleted = false;
    bool has_conflict = false;
    std::optional<std::int64_t> author_device_id;
    std::int64_t seq = 0;

    bool is_dir() const { return kind == "dir"; }
    bool operator==(const NodeChange&) const = default;
};

struct ChangesResp {
    std::int64_t seq = 0;
    bool more = false;
    std::vector<NodeChange> changes;
};

struct CommitResult {
    std::string path;
    std::string status;  // "ok", "conflict", "missing_blocks", or another value that is only logged
    std::optional<std::int64_t> node_id;
    std::optional<std::int64_t> version_id;
    std::optional<std::int64_t> head_version_id;
    std::optional<std::vector<std::string>> missing_blocks;
    std::optional<std::string> message;
};

struct CommitResp {
    std::int64_t seq = 0;
    std::vector<CommitResult> results;
};

// The decode failure of an answer: code "decode", text "error decoding response body: <reason>".
Error decode_failure(std::string reason);

Result<ChangesResp> read_changes_response(std::string_view body);
Result<CommitResp> read_commit_response(std::string_view body);
// Bare JSON arrays of the records of config.hpp (`{"roots": [...]}` is refused).
Result<std::vector<RootCfg>> parse_roots_response(std::string_view body);
Result<std::vector<MirrorCfg>> parse_mirrors_response(std::string_view body);

}  // namespace velorn::core::sync
