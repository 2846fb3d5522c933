#pragma once
// A conventional table between file-name extensions and MIME types.

#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::transfer::upload {

// The type of a file name's extension (compared case-insensitively), else "application/octet-stream".
std::string mime_for_name(std::string_view file_name);
// The first extension the table lists for a type (trimmed, parameters after ";" ignored).
std::optional<std::string> extension_for_mime(std::string_view mime);
// The name unchanged when it holds anything but white space; else "dosya", with "." and the type's
// first extension when the table knows it.
std::string upload_display_name(std::string_view name, const std::optional<std::string>& mime);

}  // namespace velorn::app::transfer::upload
