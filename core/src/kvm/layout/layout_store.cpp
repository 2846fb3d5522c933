#include "core/src/kvm/layout/layout_store.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::core::kvm::layout {
namespace {

inline constexpr log::Target k_log{"core::kvm::layout_store"};
inline constexpr const char* k_self_path = "/api/kvm/devices/self/layout";
inline constexpr const char* k_account_path = "/api/kvm/layout";

std::int64_t now_ms(const kvm::session::KvmApiClient& client) {
    const std::int64_t ms = client.clock ? client.clock->unix_millis() : SystemClock::instance().unix_millis();
    return ms < 0 ? 0 : ms;
}

bool is_absent_code(const std::string& code) { return code == "not_found" || code == "server_unavailable"; }
bool is_conflict_code(const std::string& code) { return code == "version_conflict" || code == "conflict"; }

boost::asio::awaitable<Result<nlohmann::json>> get_self(const kvm::session::KvmApiClient& client) {
    auto got = co_await kvm_layout_fetch(client, k_self_path);
    if (!got && got.error().code == "layout_too_large") k_log.warn("kvm: sunucudaki yerleşim boyut sınırını aşıyor; alınmadı");
    co_return got;
}

LoadOutcome outcome_of(const LayoutRecord& record) { return LoadOutcome{kvm_layout_reply(record), false, 0}; }

LoadOutcome outcome_of(std::int64_t version, const nlohmann::ordered_json& layout) {
    nlohmann::ordered_json reply;
    reply["version"] = version;
    reply["layout"] = layout;
    return LoadOutcome{std::move(reply), false, 0};
}

boost::asio::awaitable<Result<LoadOutcome>> seed_from_account(const std::optional<LayoutRecord>& local,
                                                              const ServerLayout& server,
                                                              const kvm::session::KvmApiClient& client,
                                                              const std::filesystem::path& folder) {
    auto account = co_await kvm_layout_fetch(client, k_account_path);
    const auto unseeded = [&](Error error) -> Result<LoadOutcome> {
        if (local) return outcome_of(*local);
        if (server.state == ServerLayout::State::Found) return outcome_of(server.version, server.layout);
        return fail(std::move(error));
    };
    if (!account) co_return unseeded(account.error());
    const std::int64_t seed_version = kvm_layout_int(*account, "version").value_or(0);
    nlohmann::ordered_json seed_layout = {{"devices", nlohmann::ordered_json::object()}};
    if (account->is_object()) {
        auto it = account->find("layout");
        if (it != account->end() && it->is_object()) seed_layout = nlohmann::ordered_json(*it);
    }
    // An account layout past the size bound is not seeded from, as if it could not be fetched.
    if (auto size = kvm_layout_check_size(seed_layout); !size) {
        k_log.warn("kvm: hesap yerleşimi boyut sınırını aşıyor; tohumlanmadı");
        co_return unseeded(size.error());
    }
    if (local && local->seeded && local->version == seed_version && kvm_layout_equal(local->layout, seed_layout))
        co_return outcome_of(*local);
    k_log.info("kvm: yerleşim eski hesap yerleşiminden tohumlandı (v{})", seed_version);
    LayoutRecord seeded{client.device_id, seed_version, std::move(seed_layout), false, true, now_ms(client), std::nullopt};
    (void)kvm_layout_store_write(folder, seeded);
    if (server.state == ServerLayout::State::Found)
        seeded = co_await kvm_layout_upload_quiet(std::move(seeded), client, folder, server.version);
    co_return outcome_of(seeded);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> kvm_layout_fetch(const kvm::session::KvmApiClient& client, std::string path) {
    auto got = co_await kvm::session::kvm_api_get_bounded(client, std::move(path), k_layout_answer_max_bytes);
    if (!got && got.error().code == "too_large") co_return fail("layout_too_large");
    co_return got;
}

ctx::AsyncMutex& layout_store_lock() {
    static ctx::AsyncMutex lock;
    return lock;
}

std::atomic<bool>& server_layout_absent() {
    static std::atomic<bool> absent{false};
    return absent;
}

boost::asio::awaitable<LayoutRecord> kvm_layout_upload_quiet(LayoutRecord record, kvm::session::KvmApiClient client,
                                                             std::filesystem::path folder, std::int64_t expected) {
    auto put = co_await kvm::session::kvm_api_put_layout(client, expected, record.layout);
    if (!put) {
        k_log.info("kvm: yerleşim sunucuya yazılamadı ({}); yerel kopya kullanılıyor", put.error().code);
        co_return record;
    }
    record.version = kvm_layout_int(*put, "version").value_or(kvm_layout_next(expected));
    record.published = true;
    record.base_version.reset();
    record.updated_at = now_ms(client);
    (void)kvm_layout_store_write(folder, record);
    co_return record;
}

boost::asio::awaitable<Result<LoadOutcome>> kvm_layout_load(std::filesystem::path folder, kvm::session::KvmApiClient client) {
    auto locking = layout_store_lock().lock();
    co_await ctx::async_join(std::move(locking));
    ctx::AsyncMutexGuard held(layout_store_lock());

    const std::optional<LayoutRecord> local = kvm_layout_store_read(folder, client.device_id);
    auto got = co_await get_self(client);
    ServerLayout server = kvm_layout_server_state(got);
    // A layout of the service past the size bound is never taken: it counts as a failed answer, so
    // nothing is adopted from it and nothing is written over it there.
    if (server.state == ServerLayout::State::Found && !kvm_layout_check_size(server.layout)) {
        k_log.warn("kvm: sunucudaki yerleşim (v{}) boyut sınırını aşıyor; alınmadı", server.version);
        server = ServerLayout{};
        server.state = ServerLayout::State::Failed;
    }
    server_layout_absent() = server.state == ServerLayout::State::Absent;

    switch (kvm_layout_plan(local, server)) {
        case LayoutPlan::AdoptServer: {
            LayoutRecord adopted{client.device_id, server.version, server.layout, true, false, now_ms(client), std::nullopt};
            const bool same = local && local->version == server.version && local->published && !local->seeded &&
                              kvm_layout_equal(local->layout, server.layout);
            if (!same) (void)kvm_layout_store_write(folder, adopted);
            co_return outcome_of(adopted);
        }
        case LayoutPlan::KeepLocal:
            co_return outcome_of(*local);
        case LayoutPlan::UploadLocal: {
            LayoutRecord uploaded = co_await kvm_layout_upload_quiet(*local, client, folder, server.version);
            co_return outcome_of(uploaded);
        }
        case LayoutPlan::Conflict: {
            k_log.warn("kvm: yayımlanmamış yerleşim düzenlemesi (v{}) sunucudaki daha yeni yerleşimle (v{}) çakışıyor",
                       local->version, server.version);
            LoadOutcome kept = outcome_of(*local);
            kept.conflict = true;
            kept.server_version = server.version;
            co_return kept;
        }
        case LayoutPlan::SeedFromAccount:
            break;
    }
    auto seeded = co_await seed_from_account(local, server, client, folder);
    co_return seeded;
}

boost::asio::awaitable<Result<LayoutRecord>> kvm_layout_upload(nlohmann::ordered_json layout, UploadBase base,
                                                               kvm::session::KvmApiClient client, std::filesystem::path folder) {
    const std::optional<LayoutRecord>& previous = base.previous;
    // An edit built on a version of the service stands as if that version were published here.
    const bool published = base.server_version || (previous && previous->published);
    const std::int64_t expected = base.server_version ? *base.server_version : previous ? previous->version : 0;

    auto put = co_await kvm::session::kvm_api_put_layout(client, expected, layout);
    if (!put && is_conflict_code(put.error().code) && !published) {
        auto got = co_await get_self(client);
        if (got) {
            const std::int64_t now_at = kvm_layout_int(*got, "version").value_or(0);
            // An unpublished edit is not written over a layout the service took after its base.
            const bool moved = previous && !previous->seeded && now_at > kvm_layout_edit_base(*previous) &&
                               kvm_layout_has_devices(kvm_layout_server_state(got).layout);
            if (!moved) put = co_await kvm::session::kvm_api_put_layout(client, now_at, layout);
        }
    }
    if (!put) {
        const std::string& code = put.error().code;
        if (is_conflict_code(code)) co_return fail("version_conflict");
        if (is_absent_code(code)) {
            server_layout_absent() = true;
        } else {
            k_log.info("kvm: yerleşim sunucuya yazılamadı ({}); yalnız yerelde", code);
        }
        // Stored for a later load to upload, remembering what it was built on.
        std::optional<std::int64_t> built_on = expected;
        if (!published && previous && !previous->seeded) built_on = kvm_layout_edit_base(*previous);
        LayoutRecord local{client.device_id, kvm_layout_next(expected), std::move(layout), false, false, now_ms(client), built_on};
        // Neither on the service nor in the file, the edit would be gone at the next load.
        if (auto written = kvm_layout_store_write(folder, local); !written) co_return fail(written.error());
        co_return local;
    }
    server_layout_absent() = false;
    LayoutRecord stored{client.device_id, kvm_layout_int(*put, "version").value_or(kvm_layout_next(expected)), std::move(layout), true,
                        false, now_ms(client), std::nullopt};
    (void)kvm_layout_store_write(folder, stored);
    co_return stored;
}

}  // namespace velorn::core::kvm::layout
