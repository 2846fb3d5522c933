#pragma once
// The process-wide choice between Turkish and English texts. Turkish until the front end reports a
// language that does not begin with "tr".

#include <string_view>

namespace velorn::app::lib {

bool ui_english();
// "tr", "TR", "tr-TR", "trk": Turkish; anything else, also "" and "t": English.
void set_ui_lang(std::string_view lang);
// Picks the text for the current language.
inline std::string_view ui_text(std::string_view tr, std::string_view en) { return ui_english() ? en : tr; }

}  // namespace velorn::app::lib
