#include "app/src/ext/mod/verify_package.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/api.hpp"
#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/package/place.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app::ext::package"};

namespace fs = std::filesystem;
using core::ext::Release;
using core::ext::Signed;

// One lock per "id@version"; entries nobody else holds are dropped at the next look-up.
std::shared_ptr<std::mutex> package_lock(const std::string& key) {
    static std::mutex map_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard guard(map_mutex);
    std::erase_if(locks, [](const auto& kv) { return kv.second.use_count() == 1; });
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

Result<nlohmann::ordered_json> json_body(const core::net::HttpResponse& reply) {
    auto v = parse_ordered_json_or_discarded(reply.body);
    if (v.is_discarded()) return fail(Error::message("yanıt JSON değil"));
    return v;
}

// The built-in key, confirmed once per run against the key the service announces.
Result<core::ext::TrustedKey> confirmed_key(ExtState& state, core::net::HttpClient& client) {
    auto key = core::ext::trusted_signing_key();
    if (!key) return fail(Error::message("Uzantı imza anahtarı bu sürümde yok; uzantılar henüz kurulamıyor"));
    {
        std::lock_guard lock(state.mutex);
        if (state.signing_key_confirmed) return std::move(*key);
    }
    auto reply = VL_TRY(ext_api_get(state, client, {.path = "signing-key"}));
    const auto data = server_response_data(VL_TRY(json_body(reply)));
    auto text_of = [&](const char* name) {
        if (!data.is_object()) return std::string();
        auto it = data.find(name);
        return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto announced = VL_TRY(core::ext::parse_signing_key(text_of("keyId"), text_of("publicKey")));
    if (announced.key_id != key->key_id || announced.public_key != key->public_key)
        return fail(Error::message("Sunucunun imza anahtarı uygulamadakiyle uyuşmuyor; uzantı kurulmadı"));
    std::lock_guard lock(state.mutex);
    state.signing_key_confirmed = true;
    return std::move(*key);
}

Result<std::string> read_text_file(const fs::path& p) {
    auto text = core::fs::read_state_file(p);
    if (!text) return fail(Error::message(text.error().text()));
    return std::move(*text);
}

// Local answer, or the reason the version must be fetched again (an error of its own ends the check).
struct LocalOutcome {
    std::optional<VerifiedPackage> verified;
    std::string problem;
};

Result<LocalOutcome> check_local(ExtState& state, std::string_view id, std::string_view version,
                                 const VerifyOptions& options, const fs::path& dir, const fs::path& record_path) {
    const std::string record_text = VL_TRY(read_text_file(record_path));
    const Signed envelope = VL_TRY(core::ext::signed_from_text(record_text));
    auto key = core::ext::trusted_signing_key();
    if (!key) return fail(core::ext::ext_no_signing_key_error());
    Release record = VL_TRY(core::ext::verify_signed_record(envelope, *key));
    // A build too old for this release says so and keeps what is installed: fetching again cannot help.
    VL_TRY(core::ext::release_app_version_ok(record, options.app_version));
    const std::string manifest_text = VL_TRY(read_text_file(dir / "velorn.json"));
    core::ext::Manifest manifest = VL_TRY(core::ext::manifest_load(manifest_text));
    LocalOutcome out;
    if (auto m = core::ext::manifest_matches_record(manifest, record, options.app_version); !m) {
        out.problem = m.error().text();
        return out;
    }
    if (record.id != id || record.version != version) {
        out.problem = "önbellekteki kayıt başka bir sürümün";
        return out;
    }
    const std::string key_text = fmt::format("{}@{}", id, version);
    bool check_files = options.check_files;
    if (!check_files) {
        std::lock_guard lock(state.mutex);
        check_files = !state.files_checked.contains(key_text);
    }
    if (check_files) {
        if (auto intact = package_files_intact(dir); !intact) {
            out.problem = intact.error().text();
            return out;
        }
        std::lock_guard lock(state.mutex);
        state.files_checked.insert(key_text);
    }
    out.verified = VerifiedPackage{std::move(manifest), std::move(record)};
    return out;
}

}  // namespace

Result<VerifiedPackage> ext_verify_local_package(ExtState& state, core::net::HttpClient& client, std::string_view id,
                                                 std::string_view version, const VerifyOptions& options) {
    const std::string key_text = fmt::format("{}@{}", id, version);
    const auto lock = package_lock(key_text);
    std::lock_guard held(*lock);

    const fs::path dir = ext_package_dir(state.data_dir(), id, version);
    const fs::path record_path = ext_release_json_path(state.data_dir(), id, version);
    if (regular_file(dir / "velorn.json") && regular_file(record_path)) {
        auto local = VL_TRY(check_local(state, id, version, options, dir, record_path));
        if (local.verified) return std::move(*local.verified);
        k_log.warn("yerel paket imzalı kayda uymuyor ({} {}): {}; yeniden indiriliyor", id, version, local.problem);
        std::error_code ec;
        fs::remove(record_path, ec);
        fs::remove_all(dir, ec);
        fs::remove(package_files_path(dir), ec);
    }

    const auto key = VL_TRY(confirmed_key(state, client));
    const std::string base = fmt::format("packages/{}/{}", id, version);
    auto reply = VL_TRY(ext_api_get(state, client, {.path = base + "/release"}));
    auto envelope = core::ext::signed_from_json(server_response_data(VL_TRY(json_body(reply))));
    if (!envelope) return fail(Error::message("yayın kaydı: " + envelope.error().text()));
    Release record = VL_TRY(core::ext::verify_signed_record(*envelope, key));
    if (record.id != id || record.version != version)
        return fail(Error::message("sunucu başka bir sürümün kaydını verdi"));
    // Nothing is downloaded for a release this build cannot run.
    VL_TRY(core::ext::release_app_version_ok(record, options.app_version));

    auto body = ext_api_get(state, client, {.path = base, .max_body = k_package_max_bytes});
    if (!body) {
        if (body.error().code == "too_large") return fail(Error::message("paket 20 MB'tan büyük"));
        return fail(body.error());
    }
    const std::string& bytes = body->body;
    core::ext::Manifest manifest = VL_TRY(place_package(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, record, options.app_version, dir));
    if (auto w = core::fs::core_write_file_atomic(record_path, core::ext::signed_to_text(*envelope)); !w)
        return fail(Error::message(w.error().text()));
    {
        std::lock_guard state_lock(state.mutex);
        state.files_checked.insert(key_text);
    }
    return VerifiedPackage{std::move(manifest), std::move(record)};
}

}  // namespace velorn::app::ext
