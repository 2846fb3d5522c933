#include "core/src/sync/status.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace velorn::core::sync {

using Json = nlohmann::ordered_json;

Json status_json(const SyncStatusRec& s) {
    Json j = Json::object();
    j["state"] = s.state;
    j["queued"] = s.queued;
    if (s.transferring) {
        Json t = Json::object();
        t["name"] = s.transferring->name;
        t["progress"] = std::isfinite(s.transferring->progress) ? Json(static_cast<double>(s.transferring->progress))
                                                                : Json(nullptr);
        t["dir"] = s.transferring->dir;
        j["transferring"] = std::move(t);
    } else {
        j["transferring"] = nullptr;
    }
    j["lastSyncAt"] = s.last_sync_at ? Json(*s.last_sync_at) : Json(nullptr);
    j["error"] = s.error ? Json(*s.error) : Json(nullptr);
    j["lastSeq"] = s.last_seq;
    if (!s.root_errors.empty()) {
        j["rootErrors"] = Json::array();
        for (const RootErrorRec& e : s.root_errors) {
            Json item = Json::object();
            item["localPath"] = e.local_path;
            item["error"] = e.error;
            if (e.mirror_root) item["mirrorRoot"] = true;
            j["rootErrors"].push_back(std::move(item));
        }
    }
    if (s.error_of_roots) j["errorOfRoots"] = true;
    return j;
}

Json conflict_json(const ConflictRec& c) {
    Json j = Json::object();
    j["nodeId"] = c.node_id;
    j["path"] = c.path;
    j["deviceId"] = c.device_id;
    j["versionId"] = c.version_id;
    j["headVersionId"] = c.head_version_id;
    j["at"] = c.at;
    return j;
}

void apply_quota_status(SyncStatusRec& status, bool quota_full) {
    if (quota_full && status.state == "idle") {
        status.state = "quota";
        status.error = std::string(k_quota_full_text);
    } else if (!quota_full && status.state == "quota") {
        status.state = "idle";
        status.error.reset();
    }
}

namespace {

bool is_hiding(const SyncStatusRec& s) { return s.state == "paused" || s.state == "disabled"; }

}  // namespace

void hide_state(SyncStatusRec& status, std::string_view why) {
    if (!is_hiding(status)) status.hidden_state = status.state;
    status.state = std::string(why);
}

void show_hidden_state(SyncStatusRec& status) {
    if (is_hiding(status)) status.state = status.hidden_state.value_or("idle");
    status.hidden_state.reset();
}

std::string transfer_name(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty() || parts.back() == "..") return {};
    return std::string(parts.back());
}

}  // namespace velorn::core::sync
