#include <string>

#include "app/src/agent/policy/policy.hpp"
#include "app/src/agent/policy/word_tables.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::agent::policy {

namespace {

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::vector<std::string> redis_split_args(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    char quote = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        const char32_t cp = utf8_scalar_at(text, i, len);
        const std::string_view ch = text.substr(i, len);
        i += len;
        if (quote == 0) {
            if (cp != k_not_scalar && is_unicode_space(cp)) {
                if (started) words.push_back(std::move(word));
                word.clear();
                started = false;
            } else if (ch == "\"" || ch == "'") {
                quote = ch[0];
                started = true;
            } else {
                word += ch;
                started = true;
            }
        } else if (ch.size() == 1 && ch[0] == quote) {
            quote = 0;
        } else if (ch == "\\") {
            if (i < text.size()) {
                std::size_t next = 1;
                utf8_scalar_at(text, i, next);
                word += text.substr(i, next);
                i += next;
            }
        } else {
            word += ch;
        }
    }
    if (started) words.push_back(std::move(word));
    return words;
}

std::optional<std::string_view> agent_redis_policy(const std::vector<std::string>& words) {
    if (words.empty()) return k_empty;
    const std::string command = upper_ascii(words.front());
    if (is_read_only_redis_command(command)) return std::nullopt;
    if (is_redis_container_command(command)) {
        const std::string sub = words.size() > 1 ? upper_ascii(words[1]) : std::string();
        if (is_read_only_redis_subcommand(command, sub)) return std::nullopt;
    }
    return k_not_read_only;
}

}  // namespace velorn::app::agent::policy
