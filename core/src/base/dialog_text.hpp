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
// block, ...; not the emoji variation selectors), blanks other than the space (U+00A0, U+1680, U+3000, line and paragraph
// separators, ...), and line feeds unless `lines` (a command or a query may span lines; a name or a
// path may not). TAB stays; an ill-formed byte becomes U+FFFD.
std::string dialog_text(std::string_view text, bool lines = false);

// dialog_text(text) up to `chars` characters, else its first ones and "…": a code counts as the
// characters it shows as and is never split, so a title or name of hidden characters cannot push
// what follows it out of sight.
std::string dialog_text_cut(std::string_view text, std::size_t chars);

}  // namespace velorn
