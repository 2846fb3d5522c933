#include "core/src/sync/records.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/record_reader.hpp"

namespace velorn::core::sync {
namespace {

using rec::Field;
using rec::Json;
using rec::Presence;

template <class T, class Read>
auto into(T& out, Read read) {
    return [&out, read](const Json& v) -> Result<> {
        out = VL_TRY(read(v));
        return {};
    };
}
// Absent or null: none.
template <class T, class Read>
auto opt_into(std::optional<T>& out, Read read) {
    return [&out, read](const Json& v) -> Result<> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out = VL_TRY(read(v));
        return {};
    };
}

// The reader's and parser's texts quote the answer (a key, a value, the bytes where it stopped): the
// error names only the kind of answer and what was wrong with it.
Result<Json> parse_body(std::string_view body, std::string_view kind) {
    auto parsed = parse_ordered_json(body, DuplicateKeys::Refuse);
    if (parsed) return std::move(*parsed);
    if (parsed.error().code == "duplicate_key") return fail(decode_failure(fmt::format("{} repeats a field", kind)));
    return fail(decode_failure(fmt::format("{} is not JSON", kind)));
}

template <class T>
Result<T> decoded(Result<T> r, std::string_view kind) {
    if (r) return r;
    return fail(decode_failure(fmt::format("{} is not of the expected form", kind)));
}

Result<NodeChange> read_node_change(const Json& v) {
    NodeChange c;
    const std::array fields{
        Field{"id", Presence::Required, into(c.id, rec::as_i64), {}},
        Field{"deviceId", Presence::Required, into(c.device_id, rec::as_i64), {}},
        Field{"path", Presence::Required, into(c.path, rec::as_string), {}},
        Field{"kind", Presence::Required, into(c.kind, rec::as_string), {}},
        Field{"versionId", Presence::Optional, opt_into(c.version_id, rec::as_i64), {}},
        Field{"size", Presence::Optional, opt_into(c.size, rec::as_i64), {}},
        Field{"hash", Presence::Optional, opt_into(c.hash, rec::as_string), {}},
        Field{"isDeleted", Presence::Optional, into(c.is_deleted, rec::as_bool), {}},
        Field{"hasConflict", Presence::Optional, into(c.has_conflict, rec::as_bool), {}},
        Field{"authorDeviceId", Presence::Optional, opt_into(c.author_device_id, rec::as_i64), {}},
        Field{"seq", Presence::Required, into(c.seq, rec::as_i64), {}},
    };
    VL_TRY(rec::read_record(v, {"NodeChange", false, 0}, fields));
    if (c.hash) c.hash = digest_from_service(std::move(*c.hash));
    return c;
}

Result<std::vector<std::string>> read_strings(const Json& v) { return rec::read_list<std::string>(v, rec::as_string); }

Result<CommitResult> read_commit_result(const Json& v) {
    CommitResult r;
    const std::array fields{
        Field{"path", Presence::Required, into(r.path, rec::as_string), {}},
        Field{"status", Presence::Required, into(r.status, rec::as_string), {}},
        Field{"nodeId", Presence::Optional, opt_into(r.node_id, rec::as_i64), {}},
        Field{"versionId", Presence::Optional, opt_into(r.version_id, rec::as_i64), {}},
        Field{"headVersionId", Presence::Optional, opt_into(r.head_version_id, rec::as_i64), {}},
        Field{"missingBlocks", Presence::Optional, opt_into(r.missing_blocks, read_strings), {}},
        Field{"message", Presence::Optional, opt_into(r.message, rec::as_string), {}},
    };
    VL_TRY(rec::read_record(v, {"CommitResult", false, 0}, fields));
    if (r.missing_blocks) {
        for (std::string& b : *r.missing_blocks) b = digest_from_service(std::move(b));
    }
    return r;
}

}  // namespace

Error decode_failure(std::string reason) {
    Error e;
    e.code = "decode";
    e.user_text = "error decoding response body: " + reason;
    e.detail = std::move(reason);
    return e;
}

Result<ChangesResp> read_changes_response(std::string_view body) {
    constexpr std::string_view kind = "the change feed page";
    const Json doc = VL_TRY(parse_body(body, kind));
    ChangesResp r;
    const std::array fields{
        Field{"seq", Presence::Required, into(r.seq, rec::as_i64), {}},
        Field{"more", Presence::Required, into(r.more, rec::as_bool), {}},
        Field{"changes", Presence::Required,
              [&r](const Json& v) -> Result<> {
                  r.changes = VL_TRY(rec::read_list<NodeChange>(v, read_node_change));
                  return {};
              },
              {}},
    };
    VL_TRY(decoded(rec::read_record(doc, {"ChangesResp", false, 0}, fields), kind));
    return r;
}

Result<CommitResp> read_commit_response(std::string_view body) {
    constexpr std::string_view kind = "the commit answer";
    const Json doc = VL_TRY(parse_body(body, kind));
    CommitResp r;
    const std::array fields{
        Field{"seq", Presence::Required, into(r.seq, rec::as_i64), {}},
        Field{"results", Presence::Required,
              [&r](const Json& v) -> Result<> {
                  r.results = VL_TRY(rec::read_list<CommitResult>(v, read_commit_result));
                  return {};
              },
              {}},
    };
    VL_TRY(decoded(rec::read_record(doc, {"CommitResp", false, 0}, fields), kind));
    return r;
}

Result<std::vector<RootCfg>> parse_roots_response(std::string_view body) {
    const Json doc = VL_TRY(parse_body(body, "the root list"));
    return decoded(read_roots_list(doc), "the root list");
}

Result<std::vector<MirrorCfg>> parse_mirrors_response(std::string_view body) {
    const Json doc = VL_TRY(parse_body(body, "the mirror list"));
    return decoded(read_mirrors_list(doc), "the mirror list");
}

}  // namespace velorn::core::sync
