#pragma once
// The velorn-ext scheme: extension files and the SDK script for frames of the main window and the
// extensions' own picture-in-picture windows. Pages get the extension's content policy, the SDK and
// a fresh page token their frame announces with vl:ready.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

// What one extension's answers may hold at once: the bytes of the files they carry, each with a share
// for the rest of its answer, from the read until the web view has taken the body (the answer's
// `held`). One past it is answered 403 "busy" at once instead of read; other extensions' answers are
// not held back by it. A file as large as a package may unpack to always fits alone.
inline constexpr std::size_t k_content_bytes_per_extension = std::size_t{128} << 20;
inline constexpr std::size_t k_content_answer_share = 4096;

// The whole answer to one request; reads the file, so call it off the GTK thread.
shell::SchemeResponse ext_protocol_answer(ExtState& state, const shell::SchemeRequest& request);

// The page policy: the extension's own version folder and the SDK folder under each of the scheme's
// origins, no connections, frames, forms or objects.
std::string ext_content_csp(std::string_view ext_id, std::string_view version, bool workers);
// The policy meta tag, the default style, `script` and the SDK tag after a leading doctype or comments.
std::string ext_html_inject(std::string_view page, std::string_view policy, std::string_view script);
// The content type served for a file path.
std::string ext_content_type(std::string_view path);
// The file-name extensions (lower case) the table gives a MIME type: "type/sub" its own, "type/*"
// every one under that top-level type, "*/*" (or "*") all of them.
std::vector<std::string> ext_extensions_for_type(std::string_view type);

// The scheme handler: answers from the blocking pool.
shell::SchemeHandler ext_protocol_handler(std::weak_ptr<lib::App> app);

}  // namespace velorn::app::ext
