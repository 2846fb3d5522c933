// Waiting for the clipboard's answers on the calling thread.

#include "core/src/clipsync/clipboard_reads.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>

#include "core/src/base/utf8.hpp"
#include "core/src/clipsync/privacy_markers.hpp"

namespace velorn::core::clipsync {

namespace {

constexpr std::string_view k_uri_list = "text/uri-list";
constexpr std::string_view k_gnome_copied = "x-special/gnome-copied-files";
constexpr std::string_view k_png_signature{"\x89PNG\r\n\x1a\n", 8};

// The answer within the wait; "timeout" without one (the owner may still answer the reader later).
template <class T, class Call>
Result<T> clipboard_wait(Call call) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    call([answer](Result<T> r) { answer->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return fail("timeout", "clipboard: the owner did not answer");
    return future.get();
}

bool offers(const std::vector<std::string>& targets, std::string_view name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
}

}  // namespace

Result<ClipboardOffer> clipboard_offer(platform::Clipboard& board) {
    ClipboardOffer offer;
    offer.targets = VL_TRY(clipboard_wait<std::vector<std::string>>([&](auto done) { board.read_targets(done); }));
    offer.is_private = clip_content_is_private(
        offer.targets, [&](std::string_view t) { return clipboard_target(board, std::string(t)); });
    offer.files = offers(offer.targets, k_uri_list) || offers(offer.targets, k_gnome_copied);
    offer.picture = offers(offer.targets, "image/png");
    return offer;
}

Result<std::optional<std::string>> clipboard_read_target(platform::Clipboard& board, const std::string& target) {
    return clipboard_wait<std::optional<std::string>>([&](auto done) { board.read_target(target, done); });
}

Result<std::optional<std::string>> clipboard_read_png(platform::Clipboard& board) {
    auto png = VL_TRY(clipboard_read_target(board, "image/png"));
    if (!png || !png->starts_with(k_png_signature)) return std::nullopt;
    return png;
}

std::optional<std::vector<std::string>> clipboard_targets(platform::Clipboard& board) {
    auto targets = clipboard_wait<std::vector<std::string>>([&](auto done) { board.read_targets(done); });
    if (!targets) return std::nullopt;
    return std::move(*targets);
}

std::optional<std::string> clipboard_target(platform::Clipboard& board, const std::string& target) {
    auto bytes = clipboard_read_target(board, target);
    return bytes ? *bytes : std::nullopt;
}

std::optional<std::string> clipboard_shareable_text(platform::Clipboard& board) {
    auto text = clipboard_wait<std::optional<std::string>>([&](auto done) { board.read_text(done); });
    if (!text || !*text || trim_unicode_space(**text).empty()) return std::nullopt;
    return std::move(**text);
}

std::vector<std::string> clipboard_file_list(platform::Clipboard& board) {
    if (auto list = clipboard_target(board, std::string(k_uri_list))) return platform::clipboard_uri_list_paths(*list);
    // "copy" or "cut" on the first line, then one URI a line.
    auto copied = clipboard_target(board, std::string(k_gnome_copied));
    if (!copied) return {};
    const auto first = copied->find('\n');
    return first == std::string::npos ? std::vector<std::string>{}
                                      : platform::clipboard_uri_list_paths(copied->substr(first + 1));
}

std::vector<ClipFileEntry> clip_file_entries(const std::vector<std::string>& paths, std::size_t limit) {
    std::vector<ClipFileEntry> out;
    for (std::size_t i = 0; i < paths.size() && i < limit; ++i) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(paths[i], ec);
        if (ec || !std::filesystem::is_regular_file(st)) continue;
        const auto size = std::filesystem::file_size(paths[i], ec);
        if (ec) continue;
        out.push_back({paths[i], size});
    }
    return out;
}

std::vector<std::string> clipboard_regular_files(platform::Clipboard& board) {
    const auto list = clipboard_file_list(board);
    std::vector<std::string> files;
    for (auto& e : clip_file_entries(list, list.size())) files.push_back(std::move(e.path));
    return files;
}

bool clipboard_is_private(platform::Clipboard& board) {
    auto offer = clipboard_offer(board);
    return !offer || offer->is_private;
}

}  // namespace velorn::core::clipsync
