#pragma once
// Content types of files by extension, from the system's media-types table (`/etc/mime.types`):
// lines "type ext ext ...", "#" comments; an extension takes the first type that lists it.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velorn::core::clipsync {

inline constexpr std::string_view k_octet_stream = "application/octet-stream";

class MimeTable {
public:
    static MimeTable parse(std::string_view text);
    // `/etc/mime.types`, read once per process; empty when it cannot be read.
    static const MimeTable& system();

    // The type of a file name: its extension after the last "." (ASCII case ignored); no extension
    // without a dot, for a name whose only dot leads, and for ".."; octet-stream when unknown.
    std::string type_for_name(std::string_view name) const;
    std::size_t size() const { return m_types.size(); }

private:
    std::unordered_map<std::string, std::string> m_types;
};

// The type of a path's file name by the system table.
std::string mime_for_path(const std::filesystem::path& path);

}  // namespace velorn::core::clipsync
