#pragma once
// The built-in PDF viewer: the `vlpdf` scheme that serves its page and the pdf.js files from the
// executable, and `pdf_open_system`, which hands a PDF to the desktop's default application through
// a private copy.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::pdfview {

// The answer to one request of a web view (only "main" and "pip-" windows; GET and HEAD).
shell::SchemeResponse pdfview_answer(const shell::SchemeRequest& request);
shell::SchemeHandler pdfview_scheme_handler();

// The part of the copy's file name after its random prefix ("belge.pdf" when nothing is left).
std::string pdfview_safe_name(std::string_view name);
// Where copies go: `runtime`/pdf, made 0700 and checked to be this user's own real folder; files
// older than a day are removed. Fails with the reason.
Result<std::filesystem::path> pdfview_copy_folder(const std::filesystem::path& runtime);

void register_pdfview_commands(lib::CommandTable& table);

}  // namespace velorn::app::pdfview
