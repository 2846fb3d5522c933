#pragma once
// The built-in PDF viewer's files (its page and the vendored pdf.js files), embedded by an
// assembler unit: paths as the `vlpdf` scheme serves them, matched exactly.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velorn::web {

struct PdfViewFile {
    std::string_view path;
    std::string_view content_type;
    std::span<const unsigned char> bytes;
};

std::optional<PdfViewFile> pdfview_find(std::string_view path);
std::size_t pdfview_file_count();

}  // namespace velorn::web
