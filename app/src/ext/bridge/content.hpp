#pragma once
// The velorn-ext scheme: extension files and the SDK script for frames of the main window and the
// extensions' own picture-in-picture windows. Pages get the extension's content policy, the SDK and
// a fresh page token their frame announces with vl:ready.

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "app/src/ext/mod/ext_state.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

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
