#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/src/agent/policy/policy.hpp"
#include "app/src/agent/policy/word_tables.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::agent::policy {

namespace {

enum class Tok { Word, StringLiteral, QuotedIdentifier, Number, OpenParen, Semicolon, Symbol };

struct Token {
    Tok kind;
    std::string text;  // Word: upper-cased ASCII letters; Symbol: its byte
};

// VT too: MariaDB reads it as a blank, so a name and the "(" after it stay one call.
bool sql_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool word_byte(unsigned char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c >= 0x80; }
// A byte inside a line comment that the two servers may read as its end (CR ends it on PostgreSQL
// only) or as something else: any control byte but TAB.
bool comment_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool hex_digit(unsigned char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of the number that starts at `i` (a digit): `0x..` or `0b..` (lower case only, as MySQL
// reads them), else digits, an optional fraction and an optional exponent.
std::size_t number_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
    if (at(i) == '0' && at(i + 1) == 'x' && hex_digit(at(i + 2))) {
        std::size_t k = i + 2;
        while (hex_digit(at(k))) ++k;
        return k;
    }
    if (at(i) == '0' && at(i + 1) == 'b' && (at(i + 2) == '0' || at(i + 2) == '1')) {
        std::size_t k = i + 2;
        while (at(k) == '0' || at(k) == '1') ++k;
        return k;
    }
    std::size_t k = i;
    while (ascii_digit(at(k))) ++k;
    if (at(k) == '.') {
        ++k;
        while (ascii_digit(at(k))) ++k;
    }
    if (at(k) == 'e' || at(k) == 'E') {
        const std::size_t sign = (at(k + 1) == '+' || at(k + 1) == '-') ? 1 : 0;
        if (ascii_digit(at(k + 1 + sign))) {
            k += 1 + sign;
            while (ascii_digit(at(k))) ++k;
        }
    }
    return k;
}

// The tokens of `sql`, or nothing when the text holds a construct the two dialects read differently
// or that is not read at all here.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
    while (i < n) {
        const unsigned char c = at(i);
        if (sql_blank(c)) {
            ++i;
        } else if (c == '\'' || c == '"' || c == '`') {
            std::size_t k = i + 1;
            for (;;) {
                if (k >= n) return std::nullopt;
                const unsigned char q = at(k);
                if (q == '\\') return std::nullopt;
                if (q == c) {
                    if (at(k + 1) == c && k + 1 < n) {
                        k += 2;
                        continue;
                    }
                    break;
                }
                ++k;
            }
            out.push_back({c == '\'' ? Tok::StringLiteral : Tok::QuotedIdentifier, {}});
            i = k + 1;
        } else if (c == '$' || c == '\\' || c == '#') {
            return std::nullopt;
        } else if (c == '(') {
            out.push_back({Tok::OpenParen, {}});
            ++i;
        } else if (c == ';') {
            out.push_back({Tok::Semicolon, {}});
            ++i;
        } else if (c == '-' && at(i + 1) == '-' && i + 1 < n) {
            std::size_t k = i + 2;
            if (k < n && !sql_blank(at(k))) return std::nullopt;
            while (k < n && at(k) != '\n') {
                if (comment_control(at(k)) && at(k) != '\n') return std::nullopt;
                ++k;
            }
            i = k;
        } else if (c == '/' && at(i + 1) == '*' && i + 1 < n) {
            const unsigned char h = at(i + 2);
            if (i + 2 < n && (h == '!' || h == '+' || ((h == 'M' || h == 'm') && at(i + 3) == '!' && i + 3 < n)))
                return std::nullopt;
            const std::size_t end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            if (s.substr(i + 2, end - (i + 2)).find("/*") != std::string_view::npos) return std::nullopt;
            i = end + 2;
        } else if (ascii_digit(c)) {
            // A number ends where MySQL/MariaDB end it, but a letter, digit or dot right after it is
            // read differently by each (`1abc` a name there, a number and a name on older PostgreSQL,
            // an error on newer) and could hide a keyword (`1.0LOCK IN SHARE MODE`).
            const std::size_t k = number_end(s, i);
            if (k < n && (word_byte(at(k)) || at(k) == '.')) return std::nullopt;
            out.push_back({Tok::Number, {}});
            i = k;
        } else if (ascii_letter(c) || c == '_' || c >= 0x80) {
            std::size_t k = i + 1;
            while (k < n && word_byte(at(k))) ++k;
            std::string word(s.substr(i, k - i));
            for (char& ch : word)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            // E'..' reads backslash escapes on PostgreSQL; U&'..' and U&".." read their own escapes.
            if (word == "E" && at(k) == '\'' && k < n) return std::nullopt;
            if (word == "U" && at(k) == '&' && k < n) return std::nullopt;
            if (word == "UESCAPE") return std::nullopt;
            out.push_back({Tok::Word, std::move(word)});
            i = k;
        } else {
            out.push_back({Tok::Symbol, std::string(1, static_cast<char>(c))});
            ++i;
        }
    }
    return out;
}

bool is_dot(const Token& t) { return t.kind == Tok::Symbol && t.text == "."; }

}  // namespace

std::optional<std::string_view> agent_sql_policy(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos || !is_utf8(sql)) return k_unparsed;
    auto tokens = tokenize(sql);
    if (!tokens) return k_unparsed;
    auto& t = *tokens;
    while (!t.empty() && t.back().kind == Tok::Semicolon) t.pop_back();
    if (std::any_of(t.begin(), t.end(), [](const Token& x) { return x.kind == Tok::Semicolon; }))
        return k_multiple_statements;
    if (t.empty()) return k_not_read_only;

    const Token& first = t.front();
    if (first.kind == Tok::OpenParen) {
        const bool has_select =
            std::any_of(t.begin(), t.end(), [](const Token& x) { return x.kind == Tok::Word && x.text == "SELECT"; });
        if (!has_select) return k_not_read_only;
    } else if (first.kind != Tok::Word || !is_allowed_first_word(first.text)) {
        return k_not_read_only;
    }

    for (std::size_t k = 0; k < t.size(); ++k) {
        const Token& x = t[k];
        const bool before_paren = k + 1 < t.size() && t[k + 1].kind == Tok::OpenParen;
        if (x.kind == Tok::Word) {
            if (is_forbidden_word(x.text)) return k_not_read_only;
            if (!before_paren) continue;
            // schema.name( may name any function, whatever its last part.
            if (k > 0 && is_dot(t[k - 1])) return k_unparsed;
            if (!is_paren_keyword(x.text) && !is_known_function(x.text)) return k_unknown_function;
        } else if (before_paren && (x.kind == Tok::Number || x.kind == Tok::StringLiteral)) {
            // A name that starts with a digit (MySQL) or a literal used as a callee.
            return k_unparsed;
        }
    }
    for (std::size_t k = 0; k + 1 < t.size(); ++k)
        if (t[k].kind == Tok::QuotedIdentifier && t[k + 1].kind == Tok::OpenParen) return k_unknown_function;
    return std::nullopt;
}

}  // namespace velorn::app::agent::policy
