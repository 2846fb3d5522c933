#include "app/src/ext/mod/absorb_export.hpp"

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/ext_api.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/fs/atomic_write.hpp"

namespace velorn::app::ext {
namespace {

namespace fs = std::filesystem;
using Absorbed = std::expected<std::string, AbsorbError>;

std::unexpected<AbsorbError> absorb_fail(std::string code, std::string message) {
    return std::unexpected(AbsorbError{std::move(code), std::move(message)});
}

bool block_hash_ok(const nlohmann::json& h) {
    if (!h.is_string()) return false;
    const auto& s = h.get_ref<const std::string&>();
    if (s.size() < 16 || s.size() > 128) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

core::net::HttpRequest absorb_get(const std::string& url, const std::string& token, std::uint64_t max_body) {
    core::net::HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = std::chrono::seconds(120);
    req.max_body_in_memory = max_body;
    return req;
}

}  // namespace

std::string AbsorbError::to_json() const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["code"] = code;
    o["message"] = message;
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Absorbed ext_absorb_export_run(ExtState& state, core::net::HttpClient& client, std::string_view ext_id) {
    if (!core::ext::ext_id_ok(ext_id)) return absorb_fail("bad_request", "geçersiz uzantı kimliği");
    std::string base;
    std::string token;
    {
        std::lock_guard lock(state.mutex);
        base = state.api_base;
        token = state.token;
    }
    if (token.empty()) return absorb_fail("unauthorized", "oturum yok");
    const std::string prefix = fmt::format("{}/api/ext/v1/installs/{}/export", base, ext_id);
    auto reply = client.perform(absorb_get(prefix, token, k_export_max_bytes));
    if (!reply) {
        if (reply.error().code == "too_large") return absorb_fail("export_failed", "dışa aktarım 16 MiB'tan büyük");
        return absorb_fail("network", reply.error().text());
    }
    if (reply->status < 200 || reply->status > 299)
        return absorb_fail("export_failed", server_error_text(reply->status, reply->body));
    auto parsed = parse_json(reply->body);
    if (!parsed) return absorb_fail("export_failed", parsed.error().detail);
    nlohmann::json doc = std::move(*parsed);
    const fs::path folder = state.data_dir() / "absorbed" / std::string(ext_id);
    std::error_code ec;
    fs::create_directories(folder / "blocks", ec);
    if (ec) return absorb_fail("error", ec.message());

    const nlohmann::json no_files = nlohmann::json::array();
    const nlohmann::json& files = doc.is_object() && doc.contains("files") && doc["files"].is_array() ? doc["files"] : no_files;
    for (const auto& file : files) {
        if (!file.is_object() || !file.contains("blocks") || !file["blocks"].is_array()) continue;
        for (const auto& block : file["blocks"]) {
            if (!block.is_object() || !block.contains("hash") || !block_hash_ok(block["hash"])) continue;
            const std::string hash = block["hash"].get<std::string>();
            std::string lower = hash;
            for (char& c : lower)
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            const fs::path target = folder / "blocks" / lower;
            if (fs::exists(target, ec)) continue;
            auto got = client.perform(absorb_get(prefix + "/blocks/" + hash, token, k_export_block_max_bytes));
            if (!got) {
                if (got.error().code == "too_large")
                    return absorb_fail("export_failed", fmt::format("blok {}: 64 MiB'tan büyük", hash));
                return absorb_fail("network", got.error().text());
            }
            if (got->status < 200 || got->status > 299)
                return absorb_fail("export_failed", fmt::format("blok {}: HTTP {}", hash, got->status));
            // Whole or not at all: a block that is there counts as fetched at the next call.
            if (auto w = core::fs::core_write_file_atomic(target, got->body); !w)
                return absorb_fail("error", w.error().text());
        }
    }
    if (auto w = core::fs::core_write_file_atomic(folder / "export.json", reply->body); !w)
        return absorb_fail("error", w.error().text());
    return folder.string();
}

}  // namespace velorn::app::ext
