// The extension table of the system's media types.

#include "core/src/clipsync/mime_table.hpp"

#include <fstream>
#include <sstream>

#include "core/src/base/utf8.hpp"

namespace velorn::core::clipsync {

namespace {

std::string mime_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

MimeTable MimeTable::parse(std::string_view text) {
    MimeTable table;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::istringstream words{std::string(line)};
        std::string type;
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        std::string ext;
        while (words >> ext) table.m_types.try_emplace(mime_lower_ascii(ext), type);
    }
    return table;
}

const MimeTable& MimeTable::system() {
    static const MimeTable table = [] {
        std::ifstream in("/etc/mime.types", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return parse(text.str());
    }();
    return table;
}

std::string MimeTable::type_for_name(std::string_view name) const {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::string(k_octet_stream);
    const std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || !is_utf8(ext)) return std::string(k_octet_stream);
    auto it = m_types.find(mime_lower_ascii(ext));
    return it == m_types.end() ? std::string(k_octet_stream) : it->second;
}

std::string mime_for_path(const std::filesystem::path& path) {
    return MimeTable::system().type_for_name(path.filename().native());
}

}  // namespace velorn::core::clipsync
