#pragma once
// Text from elsewhere (a job's command, a path, a connection's name) as a dialog shows it: nothing in
// it may hide, reorder or fake the rest of the dialog.

#include <cstddef>
#include <string>
#include <string_view>

namespace velorn {

// `text` with every character that would not show as itself written as "<U+XXXX>": control characters
// (a NUL would end the dialog's text there), bidi controls (an override shows what follows reversed),
// invisible characters and those drawn as nothing (the Hangul fillers U+3164 and U+FFA0, the tag
// block, ...; not the variation selectors), blanks other than the space (U+00A0, U+1680, U+3000, line and paragraph
// separators, ...), and line feeds unless `lines` (a command or a query may span lines; a name or a
// path may not). TAB stays; an ill-formed byte becomes U+FFFD.
std::string dialog_text(std::string_view text, bool lines = false);

// dialog_text cut to its first `max_chars` characters as shown, with "…" after when there were more:
// a code counts as all its characters and is never split.
std::string dialog_text_short(std::string_view text, std::size_t max_chars, bool lines = false);

}  // namespace velorn
