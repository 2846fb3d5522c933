#include "app/src/programs/installed/desktop_entry.hpp"

namespace velorn::app::programs::installed {
namespace {

bool exec_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string desktop_string_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (const char c = text[i]) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::string> desktop_string_unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case '\\': out += '\\'; break;
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

std::string desktop_exec_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    return out + "\"";
}

std::optional<std::string> desktop_exec_program(std::string_view exec) {
    std::size_t i = 0;
    while (i < exec.size() && exec_blank(exec[i])) ++i;
    std::string word;
    if (i < exec.size() && exec[i] == '"') {
        for (++i;; ++i) {
            if (i >= exec.size()) return std::nullopt;
            const char c = exec[i];
            if (c == '"') break;
            if (c == '\\') {
                if (i + 1 >= exec.size()) return std::nullopt;
                const char next = exec[++i];
                if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                word += next;
            } else {
                word += c;
            }
        }
        if (++i < exec.size() && !exec_blank(exec[i])) return std::nullopt;
    } else {
        for (; i < exec.size() && !exec_blank(exec[i]); ++i) {
            const char c = exec[i];
            if (c == '\\' || c == '"' || c == '\'') return std::nullopt;
            word += c;
        }
    }
    std::string out;
    out.reserve(word.size());
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (word[k] != '%') {
            out += word[k];
            continue;
        }
        if (k + 1 >= word.size() || word[k + 1] != '%') return std::nullopt;
        out += '%';
        ++k;
    }
    return out;
}

}  // namespace velorn::app::programs::installed
