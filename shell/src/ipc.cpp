#include "shell/include/ipc.hpp"

#include "shell/include/scheme.hpp"

namespace velorn::shell {

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (h.name == name) return std::string_view(h.value);
    }
    return std::nullopt;
}

void Resolver::resolve_pieces(std::vector<std::string> json) {
    std::size_t size = 0;
    for (const auto& piece : json) size += piece.size();
    std::string whole;
    whole.reserve(size);
    for (const auto& piece : json) whole += piece;
    resolve(std::move(whole));
}

Resolver::Early Resolver::resolve_early(std::string&, std::string_view) { return Early::Kept; }

namespace {
constexpr std::size_t k_shown_command = 64;
}  // namespace

std::string command_not_found_text(std::string_view command) {
    std::string shown;
    for (unsigned char c : command.substr(0, k_shown_command)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
            continue;
        }
        static constexpr char k_hex[] = "0123456789abcdef";
        shown += "\\x";
        shown += k_hex[c >> 4];
        shown += k_hex[c & 0xf];
    }
    if (command.size() > k_shown_command) shown += "\xE2\x80\xA6";  // …
    return "Command " + shown + " not found";
}

std::string_view uri_authority(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") return {};
    std::string_view rest = uri.substr(colon + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

SchemeHandler answer_now(std::function<SchemeResponse(const SchemeRequest&)> fn) {
    return [fn = std::move(fn)](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
        responder->respond(fn(request));
    };
}

}  // namespace velorn::shell
