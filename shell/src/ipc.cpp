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

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

SchemeHandler answer_now(std::function<SchemeResponse(const SchemeRequest&)> fn) {
    return [fn = std::move(fn)](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
        responder->respond(fn(request));
    };
}

}  // namespace velorn::shell
