// Waiting for the clipboard's answers on the calling thread.

#include "core/src/clipsync/clipboard_reads.hpp"

#include <filesystem>
#include <future>
#include <memory>

#include "core/src/base/utf8.hpp"
#include "core/src/clipsync/privacy_markers.hpp"

namespace velorn::core::clipsync {

namespace {

template <class T, class Call>
std::optional<T> clipboard_wait(Call call) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    call([answer](Result<T> r) { answer->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    auto result = future.get();
    if (!result) return std::nullopt;
    return std::move(*result);
}

}  // namespace

std::optional<std::vector<std::string>> clipboard_targets(platform::Clipboard& board) {
    return clipboard_wait<std::vector<std::string>>([&](auto done) { board.read_targets(done); });
}

std::optional<std::string> clipboard_target(platform::Clipboard& board, const std::string& target) {
    auto bytes = clipboard_wait<std::optional<std::string>>([&](auto done) { board.read_target(target, done); });
    return bytes ? *bytes : std::nullopt;
}

std::optional<std::string> clipboard_shareable_text(platform::Clipboard& board) {
    auto text = clipboard_wait<std::optional<std::string>>([&](auto done) { board.read_text(done); });
    if (!text || !*text || trim_unicode_space(**text).empty()) return std::nullopt;
    return std::move(**text);
}

std::vector<std::string> clipboard_file_list(platform::Clipboard& board) {
    auto list = clipboard_target(board, "text/uri-list");
    return list ? platform::clipboard_uri_list_paths(*list) : std::vector<std::string>{};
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
    auto targets = clipboard_targets(board);
    if (!targets) return true;
    return clip_content_is_private(*targets, [&](std::string_view t) { return clipboard_target(board, std::string(t)); });
}

}  // namespace velorn::core::clipsync
