// The manual send: the first kind the clipboard holds, with the settings' texts for kept-back clips.

#include "core/src/clipsync/send_now.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/src/base/utf8.hpp"
#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/clipsync/mime_table.hpp"
#include "core/src/clipsync/send_check.hpp"
#include "core/src/clipsync/settings.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::core::clipsync {

namespace {

std::string send_now_size_text(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::unexpected<Error> send_now_fail(std::string text) { return fail(Error::message(std::move(text))); }

}  // namespace

std::string clip_file_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty()) return "dosya";
    if (is_utf8(name)) return name;
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(name, i, len);
        out += c == k_not_scalar ? std::string("\xEF\xBF\xBD") : name.substr(i, len);
        i += len;
    }
    return out;
}

Result<std::vector<std::uint8_t>> clip_read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Regular files only: a pipe put in the listed file's place would hold the read for ever.
    auto read = core::fs::read_regular_file(path, max_bytes);
    if (!read) {
        if (read.error().too_large) return fail("too_large");
        if (read.error().open.not_regular()) return fail(Error::message("not a regular file"));
        return fail(Error::from_errno(read.error().open.os_errno));
    }
    return std::vector<std::uint8_t>(read->begin(), read->end());
}

namespace {

// Why the clipboard's content could not be looked at; nothing is sent then, as for content marked
// private.
std::string send_now_unread_text(const Error& error) {
    if (error.code == "timeout") return "Pano sahibi yanıt vermedi; gönderilmedi";
    if (error.code == "too_large") return "Pano sahibinin sunduğu biçimler okunamayacak kadar çok ya da uzun; gönderilmedi";
    return fmt::format("Pano okunamadı: {}; gönderilmedi", error.text());
}

}  // namespace

Result<ClipItem> clip_send_now(platform::Clipboard& board, const sync::SyncConfig& config, ClipHashes& hashes,
                               const ClipSender& send) {
    // The privacy marks count here as for the watcher: a password copied by a manager is not sent.
    auto offer = clipboard_offer(board);
    if (!offer) return send_now_fail(send_now_unread_text(offer.error()));
    if (offer->is_private) return send_now_fail("Pano içeriği gizli olarak işaretli; gönderilmedi");
    // A file list is sent as its files, never as the paths its owner offers as text beside it.
    if (!offer->files) {
        if (auto text = clipboard_shareable_text(board)) {
            if (auto skipped = clip_send_check(config, "text", text->size(), std::nullopt)) {
                return send_now_fail(skipped->limit_mb == 0 ? "Metin gönderimi kapalı (Pano ayarları)"
                                                            : "Metin 256 KB sınırını aşıyor");
            }
            hashes.note_sent(text_fingerprint(*text));
            return send(*text, std::nullopt);
        }
        auto png = offer->picture ? clipboard_read_png(board) : Result<std::optional<std::string>>(std::nullopt);
        auto picture_check = [&](std::uint64_t size) -> Result<> {
            auto skipped = clip_send_check(config, "image", size, std::nullopt);
            if (!skipped) return {};
            if (skipped->limit_mb == 0) return send_now_fail("Görsel gönderimi kapalı (Pano ayarları)");
            return send_now_fail(fmt::format("Görsel {} > sınır {} MB", send_now_size_text(size), skipped->limit_mb));
        };
        if (!png && png.error().code == "too_large") {
            // A picture past the read bound is past every limit: refused by its size, never read whole.
            VL_TRY(picture_check(
                platform::clipboard_too_large_size(png.error()).value_or(platform::k_clipboard_max_read_bytes + 1)));
        }
        if (png && *png && !(*png)->empty()) {
            const std::string& bytes = **png;
            VL_TRY(picture_check(bytes.size()));
            hashes.note_sent(text_fingerprint(bytes));
            return send(std::nullopt, ClipBlob{"image", "image/png", "pano.png",
                                               std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        }
        return send_now_fail("Panoda metin, görsel ya da dosya yok");
    }
    const auto files = clipboard_regular_files(board);
    if (files.empty()) return send_now_fail("Panoda gönderilecek dosya yok");
    std::optional<ClipItem> last;
    for (const auto& p : files) {
        const std::filesystem::path path(p);
        const std::string name = clip_file_name(path);
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        auto check = [&](std::uint64_t bytes) -> Result<> {
            auto skipped = clip_send_check(config, "file", bytes, name);
            if (!skipped) return {};
            if (skipped->limit_mb == 0) return send_now_fail("Dosya gönderimi kapalı (Pano ayarları)");
            return send_now_fail(fmt::format("{} {} > sınır {} MB", name, send_now_size_text(bytes), skipped->limit_mb));
        };
        VL_TRY(check(ec ? 0 : size));
        // A file that grew after its size was read is held to the limit by what is read.
        const std::uint64_t bound = effective_limit_bytes(config.clip_max_mb);
        auto bytes = clip_read_file(path, bound);
        if (!bytes && bytes.error().code == "too_large") VL_TRY(check(bound + 1));
        if (!bytes) return send_now_fail(fmt::format("{} okunamadı: {}", name, bytes.error().text()));
        last = VL_TRY(send(std::nullopt, ClipBlob{"file", mime_for_path(path), name, std::move(*bytes)}));
    }
    return *last;
}

}  // namespace velorn::core::clipsync
