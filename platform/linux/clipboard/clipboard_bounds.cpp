#include "platform/linux/clipboard/clipboard_bounds.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/include/clipboard.hpp"

namespace velorn::platform {

Error clipboard_reader_closed() {
    return Error{"unavailable", "clipboard: the selection reader is closed", {}, 0};
}

Error clipboard_read_cut() {
    return Error{"timeout", "clipboard: the owner stopped sending, or took too long", {}, 0};
}

namespace {
constexpr std::string_view k_at_least = "clipboard: content of at least ";
}

Error clipboard_too_large(std::uint64_t at_least, std::uint64_t limit) {
    return Error{"too_large",
                 std::string(k_at_least) + std::to_string(at_least) + " bytes, over " + std::to_string(limit), {}, 0};
}

std::optional<std::uint64_t> clipboard_too_large_size(const Error& error) {
    if (error.code != "too_large" || !error.detail.starts_with(k_at_least)) return std::nullopt;
    std::uint64_t n = 0;
    const char* begin = error.detail.data() + k_at_least.size();
    const char* end = error.detail.data() + error.detail.size();
    const auto [at, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || at == begin) return std::nullopt;
    return n;
}

Result<> clipboard_read_room(std::size_t have, std::size_t more, std::size_t limit) {
    if (have > limit || more > limit - have) {
        const std::uint64_t offered = more > SIZE_MAX - have ? UINT64_MAX : static_cast<std::uint64_t>(have + more);
        return std::unexpected(clipboard_too_large(offered, limit));
    }
    return {};
}

Result<std::vector<std::string>> clipboard_target_names(std::size_t count,
                                                        const std::function<std::string(std::size_t)>& name_at) {
    if (count > k_clipboard_max_targets)
        return fail("too_large", "clipboard: over " + std::to_string(k_clipboard_max_targets) + " targets");
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = name_at(i);
        if (name.size() > k_clipboard_max_target_name)
            return fail("too_large",
                        "clipboard: a target name over " + std::to_string(k_clipboard_max_target_name) + " bytes");
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

namespace {

std::string selection_line_ends(std::string text) {
    text.resize(std::min(text.size(), text.find('\0')));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

}  // namespace

std::optional<std::string> selection_utf8_text(std::string bytes) {
    std::string text = selection_line_ends(std::move(bytes));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

std::optional<std::string> selection_latin1_text(std::string bytes) {
    const std::string text = selection_line_ends(std::move(bytes));
    gsize written = 0;
    gchar* utf8 = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8", "ISO-8859-1", nullptr, &written,
                            nullptr);
    if (!utf8) return std::nullopt;
    std::string out(utf8, written);
    g_free(utf8);
    return out;
}

}  // namespace velorn::platform
