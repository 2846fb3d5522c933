// Paste folder, safe relative paths and the checks of the eager download loop.

#include "core/src/clipsync/paste_paths.hpp"

#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"

namespace velorn::core::clipsync {

PasteMode paste_mode(const char* env_value) {
    if (env_value && std::string_view(env_value) == "eager") return {"eager", "forced_eager"};
    return {"eager", "lazy_unsupported"};
}

nlohmann::ordered_json paste_mode_json(const PasteMode& mode) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mode"] = mode.mode;
    j["why"] = mode.why;
    return j;
}

bool paste_starts_by_itself(std::uint64_t total, std::string_view link_path) {
    const std::uint64_t limit = link_path == "relay" ? (64ull << 20) : (1ull << 30);
    return total <= limit;
}

std::filesystem::path paste_download_dir(const std::optional<std::filesystem::path>& downloads,
                                         const std::optional<std::filesystem::path>& home,
                                         const std::filesystem::path& temp) {
    if (downloads && !downloads->empty()) return *downloads / "Velorn";
    if (home && !home->empty()) return *home / "Velorn";
    return private_paste_dir(temp);
}

std::filesystem::path private_paste_dir(const std::filesystem::path& temp) {
    // The temporary folder is shared: "Velorn" there may have been made by someone else first.
    const auto fixed = temp / "Velorn";
    if ((::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) && core::fs::is_private_dir(fixed)) return fixed;
    std::string pattern = (temp / "Velorn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(text, i, len);
        units += (c != k_not_scalar && c > 0xFFFF) ? 2 : 1;
        i += len;
    }
    return units;
}

Result<std::vector<PastePath>> paste_relative_paths(const std::vector<PasteOfferEntry>& entries) {
    constexpr std::size_t max_units = 259;
    std::map<std::uint32_t, std::string> known;
    std::vector<PastePath> out;
    for (const auto& e : entries) {
        const std::string name = link::chan::fs::safe_entry_name(e.name);
        std::string rel;
        if (e.parent == 0) {
            rel = name;
        } else {
            auto it = known.find(e.parent);
            if (it == known.end()) return fail("tree");
            rel = it->second + "/" + name;
        }
        if (utf16_units(rel) > max_units) return fail("path_too_long");
        known[e.id] = rel;
        out.push_back({rel, e.id, e.folder});
    }
    return out;
}

Result<std::filesystem::path> paste_dest_under(const std::filesystem::path& folder, std::string_view rel_path) {
    const std::filesystem::path rel(rel_path);
    if (rel.empty() || rel.is_absolute()) return fail("path", std::string(rel_path));
    for (const auto& part : rel) {
        if (part == ".." || part == "." || part.empty()) return fail("path", std::string(rel_path));
    }
    const auto base = folder.lexically_normal();
    const auto dest = (base / rel).lexically_normal();
    const auto inside = dest.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..") return fail("path", std::string(rel_path));
    return dest;
}

Result<std::uint64_t> paste_range_advance(std::uint64_t offset, std::uint64_t got, std::uint64_t size) {
    if (offset >= size) return offset;
    if (got == 0 || got > size - offset) return fail("proto");
    return offset + got;
}

}  // namespace velorn::core::clipsync
