#include "app/src/ext/mod/sdk_download.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/pathguard/path_guard.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/ext/canon.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/ext/release.hpp"
#include "core/src/fs/move_held.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/link/noise/sodium_init.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/transfer/digest.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

Error sdk_error(std::string text) { return Error::message(std::move(text)); }

std::string text_member(const json& o, const char* name) {
    if (!o.is_object()) return {};
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct ReadBack {
    core::fs::UniqueFd fd;  // the file read, for moving it into place
    std::uint64_t size = 0;
    std::string sha256;
};

// The part file's length and digest, read back in pieces through one descriptor of the regular file
// itself: a pipe or link put under its name is never opened (its read would wait for a writer).
Result<ReadBack> read_back(const fs::path& p) {
    auto fd = core::fs::open_regular(p, O_RDONLY | O_NOFOLLOW);
    if (!fd) return fail(Error::message("paket okunamadı"));
    ReadBack out;
    core::transfer::Sha256 sha;
    std::string buf(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::message("paket okunamadı"));
        if (n == 0) break;
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        out.size += static_cast<std::uint64_t>(n);
    }
    out.sha256 = sha.hex();
    out.fd = std::move(*fd);
    return out;
}

// Removes the part file on every way out but success.
struct PartFile {
    fs::path path;
    bool keep = false;
    ~PartFile() {
        if (keep) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

Result<std::string> ext_sdk_download_run(ExtState& state, core::net::HttpClient& client, pathguard::PathGuard& guard,
                                         std::string_view dest) {
    std::string base;
    {
        std::lock_guard lock(state.mutex);
        base = state.api_base;
    }
    if (base.empty()) return fail(sdk_error("sunucu adresi yok"));

    core::net::HttpRequest ask;
    ask.url = base + "/api/ext/v1/sdk";
    ask.connect_timeout = std::chrono::seconds(10);
    ask.timeout = std::chrono::seconds(120);
    ask.max_body_in_memory = 1024 * 1024;
    auto answer = client.perform(std::move(ask));
    if (!answer) return fail(sdk_error("sunucuya ulaşılamadı: " + answer.error().text()));
    const json body = parse_json_or_discarded(answer->body);
    if (body.is_discarded()) return fail(sdk_error("yanıt JSON değil"));
    if (!body.is_object() || !body.contains("latest") || body["latest"].is_null())
        return fail(sdk_error("Henüz yayınlanmış geliştirici paketi yok"));
    const json& latest = body["latest"];
    if (!latest.is_object() || !latest.contains("record")) return fail(sdk_error("imzalı kayıt yok"));
    std::string record_text;
    json record;
    if (latest["record"].is_string()) {
        record_text = latest["record"].get<std::string>();
        record = parse_json_or_discarded(record_text);
        if (record.is_discarded()) return fail(sdk_error("bozuk kayıt"));
    } else {
        record = latest["record"];
        record_text = VL_TRY(core::ext::canonical_json_bytes(record));
    }
    if (VL_TRY(core::ext::canonical_json_bytes(record)) != record_text) return fail(sdk_error("kayıt kanonik değil"));
    const auto key = core::ext::trusted_signing_key();
    if (!key) return fail(core::ext::ext_no_signing_key_error());
    // No white space around the signature here: the text must be the canonical encoding itself.
    const auto signature = core::secret_store::b64_decode(text_member(latest, "signature"));
    if (!signature) return fail(sdk_error("imza base64 değil"));
    if (signature->size() != crypto_sign_BYTES) return fail(sdk_error("imza 64 bayt değil"));
    core::link::noise::ensure_sodium();
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(record_text.data()),
                                    record_text.size(), key->public_key.data()) != 0)
        return fail(sdk_error("Paket imzası geçersiz; indirilmedi"));

    const std::string name = text_member(record, "name");
    const std::string version = text_member(record, "version");
    std::string sha = text_member(record, "sha256");
    for (char& c : sha)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!record.is_object() || !record.contains("size") || !record["size"].is_number_unsigned())
        return fail(sdk_error("kayıtta boyut yok"));
    const std::uint64_t size = record["size"].get<std::uint64_t>();
    if (name != "velorn-apps-sdk" || !core::ext::parse_semver(version) || sha.size() != 64)
        return fail(sdk_error("kayıt geçersiz"));
    if (size > k_sdk_max_bytes) return fail(sdk_error("paket çok büyük"));

    // Written inside the folder the guard holds: a folder of the path swapped for a link meanwhile
    // cannot redirect the package.
    auto folder = guard.hold_new(dest);
    if (!folder && folder.error().os_errno != 0) return fail(sdk_error("kaydedilemedi: " + folder.error().text()));
    if (!folder) return fail(folder.error());
    const fs::path target = folder->io_path();
    PartFile part{target.parent_path() /
                  fmt::format("{}.{:016x}.part", target.filename().string(), random_u64())};

    core::net::HttpRequest get;
    get.url = base + "/api/ext/v1/sdk/download/" + version;
    get.connect_timeout = std::chrono::seconds(10);
    // A stall ends the download, not a fixed total time: a large package on a slow line still arrives.
    get.timeout = std::chrono::milliseconds(0);
    get.low_speed_bytes = 1024;
    get.low_speed_window = std::chrono::seconds(30);
    get.response_file = part.path;
    get.on_headers = [](long, const core::net::Headers&) { return core::net::BodyTarget::Replace; };
    get.max_body_in_file = size;
    auto got = client.perform(std::move(get));
    if (!got) {
        if (got.error().code == "too_large") return fail(sdk_error("paket beklenenden büyük"));
        if (got.error().code == "io") return fail(sdk_error(got.error().text()));
        std::error_code ec;
        if (fs::exists(part.path, ec)) return fail(sdk_error("indirme kesildi: " + got.error().text()));
        return fail(sdk_error("indirilemedi: " + got.error().text()));
    }
    if (got->status < 200 || got->status > 299)
        return fail(sdk_error(fmt::format("indirilemedi (HTTP {})", got->status)));
    const ReadBack got_back = VL_TRY(read_back(part.path));
    const std::uint64_t received = got_back.size;
    const std::string digest = got_back.sha256;
    if (received != size || digest != sha) return fail(sdk_error("Paket özeti imzalı kayıtla uyuşmuyor; kaydedilmedi"));
    // The file checked is the one saved, whatever the part's name holds by now.
    if (auto moved = core::fs::move_held(got_back.fd.get(), part.path, target); !moved) {
        if (moved.error().os_errno == EEXIST) return fail(sdk_error("kaydedilemedi: exists"));
        if (moved.error().not_regular()) return fail(sdk_error("kaydedilemedi: paket değişti"));
        return fail(sdk_error("kaydedilemedi: " + Error::from_errno(moved.error().os_errno).text()));
    }
    part.keep = true;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = version;
    out["sha256"] = digest;
    out["size"] = received;
    out["path"] = folder->now_at().string();  // where it lies, should a folder have been renamed
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velorn::app::ext
