#include "core/src/grants/server_push.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "core/src/base/clock.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/files.hpp"

namespace velorn::core::grants {
namespace {

constexpr log::Target k_log{"velorn_core::grants"};

std::int64_t now_ms() { return std::max<std::int64_t>(0, SystemClock::instance().unix_millis()); }

// Runs `f` on the mine list under the grants lock and saves when the lists changed.
template <class F>
auto change_saving(GrantsStore& store, F&& f) {
    return store.with_grants([&](GrantsFile& g) {
        const GrantsFile before = g;
        auto out = f(g);
        if (!(g == before)) (void)grants_save(store.folder(), g);
        return out;
    });
}

}  // namespace

std::string put_row_body(const ServerGrantRow& row) {
    nlohmann::ordered_json body;
    body["features"] = row.features.names();
    body["granteeKeyFingerprint"] = row.fingerprint;
    body["version"] = row.version;
    if (row.features.has(GrantFeature::Tunnel) && !row.ports.empty())
        body["params"]["tunnel"]["ports"] = row.ports;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<Result<>> grants_put_row(const ApiContext& ctx, const ServerGrantRow& row) {
    auto answer = co_await api_request(ctx, "PUT", "/api/link/grants/" + std::to_string(row.device_id),
                                       put_row_body(row));
    if (!answer) co_return fail(answer.error());
    co_return Result<>{};
}

boost::asio::awaitable<void> grants_server_push(ApiContext ctx, std::vector<ServerGrantRow> rows) {
    auto store = grants_store();
    for (auto& row : rows) {
        auto result = co_await grants_put_row(ctx, row);
        if (!result && result.error().code == "version_conflict") {
            std::uint64_t base = row.version;
            auto fetched = co_await api_request(ctx, "GET", "/api/link/grants", std::nullopt);
            if (fetched) {
                if (auto parsed = parse_server_grants(*fetched, ctx.device_id)) {
                    for (const auto& r : parsed->mine)
                        if (r.device_id == row.device_id) {
                            base = std::max(base, r.version);
                            break;
                        }
                }
            }
            const std::uint64_t fresh = raised_version(base, now_ms());
            bool updated = false;
            if (store) {
                updated = change_saving(*store, [&](GrantsFile& g) {
                    for (auto& grant : g.mine)
                        if (grant.grantee == row.device_id) {
                            if (grant.version != row.version) return false;
                            grant.version = fresh;
                            return true;
                        }
                    return false;
                });
            }
            if (updated || row.features.empty()) {
                row.version = fresh;
                result = co_await grants_put_row(ctx, row);
            }
        }
        if (result) {
            if (store) {
                change_saving(*store, [&](GrantsFile& g) {
                    for (auto& grant : g.mine)
                        if (grant.grantee == row.device_id) {
                            if (grant.version == row.version) grant.published = true;
                            break;
                        }
                    return 0;
                });
            }
            continue;
        }
        const std::string& code = result.error().code;
        if (code == "no_device") {
            const bool removed = store && change_saving(*store, [&](GrantsFile& g) {
                                     return std::erase_if(g.mine, [&](const Grant& x) {
                                                return x.grantee == row.device_id;
                                            }) > 0;
                                 });
            if (removed) emit_grants_changed(row.device_id);
        } else if (code == "server_unavailable") {
            device_directory().with([](DirectoryData& d) { d.server_status = "missing"; });
            co_return;
        } else if (code == "key_mismatch") {
            k_log.info("izinler: {} sunucudaki anahtar farklı (yeniden izin gerekli)", row.device_id);
            emit_grants_changed(row.device_id);
        } else {
            k_log.info("izinler: {} yazılamadı: {}", row.device_id, result.error().text());
        }
    }
}

boost::asio::awaitable<void> grants_publish_task(std::int64_t device_id) {
    auto ctx = grants_api_context();
    if (!ctx) co_return;
    const bool missing =
        device_directory().with([](const DirectoryData& d) { return d.server_status == "missing"; });
    if (missing) co_return;
    auto store = grants_store();
    if (!store) co_return;
    auto row = store->with_grants([&](const GrantsFile& g) -> std::optional<ServerGrantRow> {
        for (const auto& grant : g.mine)
            if (grant.grantee == device_id)
                return grant.published ? std::nullopt : std::optional(push_row(grant));
        return std::nullopt;
    });
    if (!row) co_return;
    std::vector<ServerGrantRow> rows;
    rows.push_back(std::move(*row));
    co_await grants_server_push(std::move(*ctx), std::move(rows));
}

void grants_publish(std::int64_t device_id) { (void)ctx::core_spawn(grants_publish_task(device_id)); }

}  // namespace velorn::core::grants
