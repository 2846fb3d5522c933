#include "app/src/ext/mod/absorb_export.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/api.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/secret_store/text.hpp"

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

struct ListedBlock {
    std::string hash;   // as the document writes it
    std::string lower;  // the file's name
};

// The document's valid block entries in order, each block once.
std::vector<ListedBlock> listed_blocks(const nlohmann::json& doc) {
    std::vector<ListedBlock> out;
    std::set<std::string> seen;
    if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return out;
    for (const auto& file : doc["files"]) {
        if (!file.is_object() || !file.contains("blocks") || !file["blocks"].is_array()) continue;
        for (const auto& block : file["blocks"]) {
            if (!block.is_object() || !block.contains("hash") || !block_hash_ok(block["hash"])) continue;
            ListedBlock b{block["hash"].get<std::string>(), {}};
            b.lower = b.hash;
            for (char& c : b.lower)
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (seen.insert(b.lower).second) out.push_back(std::move(b));
        }
    }
    return out;
}

core::net::HttpRequest absorb_get(const std::string& url, const core::secret_store::SecretText& token,
                                  std::uint64_t max_body) {
    core::net::HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(token));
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

Absorbed ext_absorb_export_run(ExtState& state, core::net::HttpClient& client, std::string_view ext_id,
                               const AbsorbLimits& limits) {
    if (!core::ext::ext_id_ok(ext_id)) return absorb_fail("bad_request", "geçersiz uzantı kimliği");
    std::string base;
    core::secret_store::SecretText token;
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
    const std::vector<ListedBlock> listed = listed_blocks(doc);
    if (listed.size() > limits.max_blocks)
        return absorb_fail("export_failed", fmt::format("dışa aktarım {} bloktan fazla", limits.max_blocks));
    const fs::path folder = state.data_dir() / "absorbed" / std::string(ext_id);
    std::error_code ec;
    fs::create_directories(folder / "blocks", ec);
    if (ec) return absorb_fail("error", ec.message());

    std::vector<fs::path> written;
    // Blocks this call wrote go again, save those the stored export still lists.
    auto refuse_too_large = [&]() -> std::unexpected<AbsorbError> {
        std::set<std::string> kept;
        if (auto stored = core::fs::read_state_file(folder / "export.json")) {
            if (auto old = parse_json(*stored))
                for (const auto& b : listed_blocks(*old)) kept.insert(b.lower);
        }
        for (const auto& p : written) {
            if (kept.contains(p.filename().string())) continue;
            std::error_code rm;
            fs::remove(p, rm);
        }
        return absorb_fail("export_failed",
                           fmt::format("dışa aktarım blokları toplam {} bayttan büyük", limits.max_total_bytes));
    };
    std::uint64_t total = 0;
    for (const auto& block : listed) {
        const fs::path target = folder / "blocks" / block.lower;
        if (fs::exists(target, ec)) {
            const auto size = fs::file_size(target, ec);
            if (!ec) {
                total += size;
                if (total > limits.max_total_bytes) return refuse_too_large();
                continue;
            }
        }
        const std::uint64_t left = total >= limits.max_total_bytes ? 0 : limits.max_total_bytes - total;
        const std::uint64_t cap = std::min(left, k_export_block_max_bytes);
        auto got = client.perform(absorb_get(prefix + "/blocks/" + block.hash, token, cap));
        if (!got) {
            if (got.error().code == "too_large") {
                if (cap < k_export_block_max_bytes) return refuse_too_large();
                return absorb_fail("export_failed", fmt::format("blok {}: 64 MiB'tan büyük", block.hash));
            }
            return absorb_fail("network", got.error().text());
        }
        if (got->status < 200 || got->status > 299)
            return absorb_fail("export_failed", fmt::format("blok {}: HTTP {}", block.hash, got->status));
        total += got->body.size();
        if (total > limits.max_total_bytes) return refuse_too_large();
        // Whole or not at all: a block that is there counts as fetched at the next call.
        if (auto w = core::fs::core_write_file_atomic(target, got->body); !w)
            return absorb_fail("error", w.error().text());
        written.push_back(target);
    }
    if (auto w = core::fs::write_state_file(folder / "export.json", reply->body); !w)
        return absorb_fail("error", w.error().text());
    return folder.string();
}

}  // namespace velorn::app::ext
