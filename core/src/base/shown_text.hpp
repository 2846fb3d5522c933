#pragma once
// Text from outside (a peer, the service, a job) as a question to the user shows it, so that it cannot
// pass for the question's own lines, reorder what is shown or hide a part of itself.

#include <string>
#include <string_view>

namespace velorn {

// Control characters, line and paragraph separators, bidirectional and invisible format characters
// (is_invisible_char) and bytes that start no UTF-8 sequence become U+FFFD. With `multi_line` line feeds
// and tabs stay and a CR LF or a lone CR becomes a line feed; without it they are replaced too.
std::string shown_text(std::string_view raw, bool multi_line);

}  // namespace velorn
