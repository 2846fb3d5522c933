#include "app/src/transfer/upload/mime_table.hpp"

#include <array>
#include <utility>

namespace velorn::app::transfer::upload {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 36> k_table{{
    {"pdf", "application/pdf"},      {"zip", "application/zip"},       {"json", "application/json"},
    {"xml", "application/xml"},      {"gz", "application/gzip"},       {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"}, {"rar", "application/vnd.rar"}, {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"png", "image/png"},            {"jpg", "image/jpeg"},            {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},            {"webp", "image/webp"},           {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},            {"ico", "image/x-icon"},          {"txt", "text/plain"},
    {"csv", "text/csv"},             {"html", "text/html"},            {"htm", "text/html"},
    {"css", "text/css"},             {"js", "text/javascript"},        {"md", "text/markdown"},
    {"mp3", "audio/mpeg"},           {"wav", "audio/wav"},             {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},            {"webm", "video/webm"},           {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
}};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::string mime_for_name(std::string_view file_name) {
    const auto dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string ext = lower(file_name.substr(dot + 1));
    for (const auto& [e, m] : k_table) {
        if (e == ext) return std::string(m);
    }
    return "application/octet-stream";
}

std::optional<std::string> extension_for_mime(std::string_view mime) {
    const std::string type = lower(trim(mime.substr(0, mime.find(';'))));
    for (const auto& [e, m] : k_table) {
        if (m == type) return std::string(e);
    }
    return std::nullopt;
}

std::string upload_display_name(std::string_view name, const std::optional<std::string>& mime) {
    if (!trim(name).empty()) return std::string(name);
    std::string out = "dosya";
    if (mime) {
        if (auto ext = extension_for_mime(*mime)) out += "." + *ext;
    }
    return out;
}

}  // namespace velorn::app::transfer::upload
