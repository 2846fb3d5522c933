#pragma once
// The question asked before the page may read files copied on the clipboard.

#include <string>
#include <vector>

namespace velorn::core::clipsync {

struct FilesQuestion {
    std::string title;
    std::string message;
    std::string accept;
    std::string reject;

    bool operator==(const FilesQuestion&) const = default;
};

// Lists the first five names (each cut to 80 characters) and how many more there are.
FilesQuestion clip_files_question(const std::vector<std::string>& names, bool ui_english);

}  // namespace velorn::core::clipsync
