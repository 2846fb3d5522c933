#include "core/src/sync/device/version_list.hpp"

#include <fmt/format.h>

#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync::device {
namespace {

// A list of every version of a long-lived file stays well under this.
constexpr std::uint64_t k_version_list_answer_max = 16 * 1024 * 1024;

nlohmann::ordered_json integer_or_null(const nlohmann::ordered_json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return nullptr;
    return *it;
}

}  // namespace

Result<nlohmann::ordered_json> node_versions(SyncState& state, std::int64_t node_id) {
    const auto in = state.with([](const SyncRecord& r) {
        return ClientInputs{r.api_base, r.session_token, r.config.device_id, r.config.device_key};
    });
    if (!in.device_id || !in.device_key || in.api_base.empty()) return sync_fail("no_device");
    auto client = VL_TRY(state.client_for(in));
    auto response = client.get(fmt::format("/api/sync/nodes/{}/versions", node_id), k_version_list_answer_max);
    if (!response) return fail(response.error());
    if (!is_success(*response)) return sync_fail(sync_http_error_text(*response));
    auto body = VL_TRY(read_json_answer(*response));
    if (!body.is_array()) return sync_fail("error decoding response body: the version list is not a list");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : body) {
        if (!v.is_object()) continue;
        auto id = v.find("id");
        auto hash = v.find("hash");
        if (id == v.end() || !id->is_number_integer() || hash == v.end() || !hash->is_string()) continue;
        nlohmann::ordered_json item;
        item["id"] = *id;
        item["hash"] = *hash;
        item["size"] = integer_or_null(v, "size");
        item["authorDeviceId"] = integer_or_null(v, "authorDeviceId");
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace velorn::core::sync::device
