#include "core/src/sync/device/sync_env.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/sync/records.hpp"

namespace velorn::core::sync::device {

std::filesystem::path sync_data_dir(const std::filesystem::path& app_data_dir) {
    if (app_data_dir.empty()) return "sync";
    return app_data_dir / "sync";
}

void sync_user_key(SyncState& state, const std::filesystem::path& data_dir) {
    state.with([&](SyncRecord& r) {
        if (!r.folder.empty()) return;
        r.folder = data_dir / "nouser";
        r.config = SyncConfig{};
    });
}

std::uint64_t sign_out_count(SyncState& state) {
    return state.with([](const SyncRecord& r) { return r.sign_outs; });
}

std::uint64_t sign_outs_given(SyncState& state, std::optional<std::uint64_t> given) {
    return given ? *given : sign_out_count(state);
}

void store_session_token(SyncRecord& r, const std::string& token, std::uint64_t sign_outs) {
    if (r.sign_outs == sign_outs) r.session_token.assign(token);
}

std::string trim_api(std::string_view api) {
    while (!api.empty() && api.back() == '/') api.remove_suffix(1);
    return std::string(api);
}

Result<SyncClient> record_client(SyncState& state) {
    const ClientInputs in = state.with([](const SyncRecord& r) {
        return ClientInputs{r.api_base, r.session_token, r.config.device_id, r.config.device_key};
    });
    return state.client_for(in);
}

void store_credentials(SyncState& state, const std::string& token, std::string_view api) {
    const std::string base = trim_api(api);
    state.with([&](SyncRecord& r) {
        r.session_token.assign(token);
        r.api_base = base;
    });
}

Result<nlohmann::ordered_json> read_json_answer(const net::HttpResponse& response) {
    auto parsed = parse_ordered_json(response.body);
    // The parser's text quotes the bytes it stopped at, which in these answers may be the device key.
    if (!parsed) return fail(decode_failure("the answer is not JSON"));
    return std::move(*parsed);
}

bool is_success(const net::HttpResponse& response) {
    return response.status >= 200 && response.status <= 299;
}

void save_config_quietly(const SyncState& state, const SyncRecord& record) {
    (void)state.save_config_locked(record);
}

}  // namespace velorn::core::sync::device
