#include "app/src/ext/sysperm/downloads_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/os_error_text.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/base/log.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::sysperm"};

struct WriteFailure {
    std::string text;
};

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The first free candidate, written whole and flushed; a file it made and could not finish is removed.
std::expected<std::string, WriteFailure> download_writer(const std::filesystem::path& dir, const std::string& name,
                                                         const std::vector<std::uint8_t>& content) {
    for (std::uint32_t n = 0; n <= 999; ++n) {
        const std::string candidate = numbered_file_name(name, n);
        const auto path = dir / candidate;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(WriteFailure{lib::os_error_text(errno)});
        }
        const bool ok = write_all(fd, content.data(), content.size()) && ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!ok) {
            ::unlink(path.c_str());
            return std::unexpected(WriteFailure{lib::os_error_text(err)});
        }
        return candidate;
    }
    return std::unexpected(WriteFailure{"boş ad bulunamadı"});
}

// The folder saves go to. A home without one yet (no user-dirs.dirs, nothing made) gets the
// default, ~/Downloads unless the desktop names another, made as a desktop program would.
std::optional<std::filesystem::path> downloads_folder(const pathguard::PathGuard& guard) {
    if (auto dir = guard.downloads_dir_guarded()) return dir;
    for (const auto& d : guard.default_download_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        if (ec) {
            k_log.warn("downloads.save: {} yapılamadı: {}", d.string(), lib::os_error_text(ec.value()));
            continue;
        }
        if (auto dir = guard.downloads_dir_guarded()) return dir;
    }
    return std::nullopt;
}

}  // namespace

BridgeOutcome downloads_save(lib::App& app, SyspermState& state, const InstallEntry& entry,
                             const nlohmann::ordered_json& args) {
    auto name = bridge_arg_str(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto b64 = bridge_arg_str(args, "base64");
    if (!b64) return std::unexpected(std::move(b64.error()));
    if (b64->size() > k_download_b64_max) return bridge_fail("too_large", "Dosya 200 MB'tan büyük");
    auto content = core::secret_store::b64_decode(*b64);
    if (!content) return bridge_fail("bad_request", "base64 geçersiz");
    b64->clear();
    b64->shrink_to_fit();
    if (content->size() > k_download_bytes_max) return bridge_fail("too_large", "Dosya 200 MB'tan büyük");
    const std::string clean = download_file_name(*name);
    if (core::link::chan::fs::is_risky_extension(core::link::chan::fs::clean_name_chars(clean)))
        return bridge_fail("forbidden_type",
                           "Çalıştırılabilir dosya türleri İndirilenler'e sormadan kaydedilemez; ui.saveFile kullan");
    auto guard = app.states().get<pathguard::PathGuard>();
    const auto dir = guard ? downloads_folder(*guard) : std::nullopt;
    if (!dir) return bridge_fail("unsupported", "Bu cihazda İndirilenler klasörü yok");
    if (!download_rate_ok(state, entry.id, app.clock().now()))
        return bridge_fail("rate_limited", fmt::format("Dakikada en çok {} dosya kaydedilir", k_download_rate_max));
    auto written = download_writer(*dir, clean, *content);
    if (!written) return bridge_fail("io_error", written.error().text);
    k_log.info("[ext {}] downloads.save: {} ({} bayt)", entry.id, *written, content->size());
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["extId"] = entry.id;
    event["app"] = entry.manifest ? entry.manifest->name : entry.id;
    event["name"] = *written;
    event["size"] = content->size();
    // Where it lies, for the main window's Open: only that window hears it, never the extension.
    event["path"] = (*dir / *written).string();
    app.emit(shell::EventTarget::label("main"), "ext:download-saved", event);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = *written;
    out["size"] = content->size();
    return out;
}

}  // namespace velorn::app::ext
