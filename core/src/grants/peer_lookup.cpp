#include "core/src/grants/peer_lookup.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::grants {
namespace {

struct DeviceCache {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> fetched;
    nlohmann::json list;
};

DeviceCache& cache() {
    static DeviceCache c;
    return c;
}

std::optional<std::int64_t> device_id_of(const nlohmann::json& d) {
    if (!d.is_object()) return std::nullopt;
    auto it = d.find("deviceId");
    return it == d.end() ? std::nullopt : json_int64(*it);
}

std::string text_of(const nlohmann::json& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* find_device(const nlohmann::json& list, std::int64_t id) {
    if (!list.is_array()) return nullptr;
    for (const auto& d : list)
        if (device_id_of(d) == id) return &d;
    return nullptr;
}

}  // namespace

void directory_apply_devices(DeviceDirectory& directory, std::int64_t own_id, const nlohmann::json& devices) {
    directory.with([&](DirectoryData& dir) {
        dir.own_id = own_id;
        if (!devices.is_array()) return;
        for (const auto& d : devices) {
            auto id = device_id_of(d);
            if (!id) continue;
            auto key = parse_peer_pubkey(text_of(d, "publicKey"));
            std::string fp = key ? key_fp16(*key) : std::string();
            if (*id == own_id) {
                if (!fp.empty()) dir.own_fp16 = std::move(fp);
            } else {
                dir.peers[*id] = PeerEntry{cut_chars(text_of(d, "name"), 80), std::move(fp)};
            }
        }
    });
}

boost::asio::awaitable<Result<nlohmann::json>> grants_refresh_devices(const ApiContext& ctx) {
    auto answer = co_await api_request(ctx, "GET", "/api/kvm/devices", std::nullopt);
    if (!answer) co_return fail(answer.error());
    if (!answer->is_array()) co_return fail("server_error");
    {
        std::lock_guard lock(cache().mutex);
        cache().fetched = std::chrono::steady_clock::now();
        cache().list = *answer;
    }
    directory_apply_devices(device_directory(), ctx.device_id, *answer);
    co_return std::move(*answer);
}

boost::asio::awaitable<Result<nlohmann::json>> grants_devices(const ApiContext& ctx,
                                                              std::chrono::seconds max_age) {
    {
        std::lock_guard lock(cache().mutex);
        if (cache().fetched) {
            const auto now = std::chrono::steady_clock::now();
            const auto age =
                now > *cache().fetched ? now - *cache().fetched : std::chrono::steady_clock::duration{};
            if (age < max_age) co_return cache().list;
        }
    }
    co_return co_await grants_refresh_devices(ctx);
}

boost::asio::awaitable<Result<PeerRecord>> grants_peer_from_device(std::int64_t device_id) {
    auto ctx = grants_api_context();
    if (!ctx) co_return fail(ctx.error());
    if (device_id == ctx->device_id) co_return fail("self");
    auto list = co_await grants_devices(*ctx, std::chrono::seconds(30));
    if (!list) co_return fail(list.error());
    const nlohmann::json* device = find_device(*list, device_id);
    if (!device) {
        list = co_await grants_refresh_devices(*ctx);
        if (!list) co_return fail(list.error());
        device = find_device(*list, device_id);
        if (!device) co_return fail("no_device");
    }
    auto key = parse_peer_pubkey(text_of(*device, "publicKey"));
    if (!key) co_return fail("no_key");
    co_return PeerRecord{cut_chars(text_of(*device, "name"), 80), *key};
}

}  // namespace velorn::core::grants
