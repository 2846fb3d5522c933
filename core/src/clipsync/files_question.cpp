// Wording of the file paste question, in the interface's two languages.

#include "core/src/clipsync/files_question.hpp"

#include <fmt/format.h>

#include "core/src/base/utf8.hpp"

namespace velorn::core::clipsync {

FilesQuestion clip_files_question(const std::vector<std::string>& names, bool ui_english) {
    constexpr std::size_t shown = 5;
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) list += "\n• " + cut_chars(names[i], 80);
    if (names.size() > shown) {
        const auto more = names.size() - shown;
        list += ui_english ? fmt::format("\n… and {} more", more) : fmt::format("\n… ve {} dosya daha", more);
    }
    if (ui_english) {
        return {"Paste files",
                fmt::format("Allow the app to read {} copied file(s) from the clipboard and attach them?{}", names.size(), list),
                "Attach", "Cancel"};
    }
    return {"Dosya yapıştır", fmt::format("Panoda kopyalanmış {} dosya okunup eklensin mi?{}", names.size(), list), "Ekle",
            "Vazgeç"};
}

}  // namespace velorn::core::clipsync
