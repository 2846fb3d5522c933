#include "core/src/sync/wildmatch.hpp"

#include <cctype>

namespace velorn::core::sync {
namespace {

enum Outcome { NoMatch, Match, AbortAll, AbortToStarStar };

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_class(std::string_view name, unsigned char c, bool& known) {
    known = true;
    const bool ascii = c < 0x80;
    if (name == "alnum") return ascii && std::isalnum(c);
    if (name == "alpha") return ascii && std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return ascii && std::iscntrl(c);
    if (name == "digit") return ascii && std::isdigit(c);
    if (name == "graph") return ascii && std::isgraph(c);
    if (name == "lower") return ascii && std::islower(c);
    if (name == "print") return ascii && std::isprint(c);
    if (name == "punct") return ascii && std::ispunct(c);
    if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (name == "upper") return ascii && std::isupper(c);
    if (name == "xdigit") return ascii && std::isxdigit(c);
    known = false;
    return false;
}

// Indexes past the end read as NUL, as in the C original this follows.
class Matcher {
public:
    Matcher(std::string_view pattern, std::string_view text) : m_p(pattern), m_t(text) {}

    int run(std::size_t p, std::size_t t) const {
        for (; pc(p) != 0; ++t, ++p) {
            unsigned char p_ch = pc(p);
            unsigned char t_ch = tc(t);
            if (t_ch == 0 && p_ch != '*') return AbortAll;
            switch (p_ch) {
                case '\\':
                    p_ch = pc(++p);
                    [[fallthrough]];
                default:
                    if (t_ch != p_ch) return NoMatch;
                    continue;
                case '?':
                    if (t_ch == '/') return NoMatch;
                    continue;
                case '*': {
                    bool match_slash = false;
                    if (pc(++p) == '*') {
                        const std::size_t first_star = p - 1;
                        while (pc(++p) == '*') {
                        }
                        const bool after_slash = first_star == 0 || pc(first_star - 1) == '/';
                        if (after_slash && (pc(p) == 0 || pc(p) == '/' || (pc(p) == '\\' && pc(p + 1) == '/'))) {
                            // "**/" may match no folder at all.
                            if (pc(p) == '/' && run(p + 1, t) == Match) return Match;
                            match_slash = true;
                        }
                    }
                    if (pc(p) == 0) {
                        // A trailing "**" matches everything, a trailing "*" only without a further "/".
                        if (!match_slash && m_t.find('/', t) != std::string_view::npos) return NoMatch;
                        return Match;
                    }
                    if (!match_slash && pc(p) == '/') {
                        // "*/" matches exactly the next folder name.
                        const std::size_t slash = m_t.find('/', t);
                        if (slash == std::string_view::npos) return NoMatch;
                        t = slash;
                        break;
                    }
                    for (;;) {
                        if (t_ch == 0) break;
                        if (!is_glob_special(pc(p))) {
                            // Skip ahead to the next occurrence of the literal that follows.
                            const unsigned char lit = pc(p);
                            while ((t_ch = tc(t)) != 0 && (match_slash || t_ch != '/')) {
                                if (t_ch == lit) break;
                                ++t;
                            }
                            if (t_ch != lit) return NoMatch;
                        }
                        const int matched = run(p, t);
                        if (matched != NoMatch) {
                            if (!match_slash || matched != AbortToStarStar) return matched;
                        } else if (!match_slash && t_ch == '/') {
                            return AbortToStarStar;
                        }
                        t_ch = tc(++t);
                    }
                    return AbortAll;
                }
                case '[': {
                    p_ch = pc(++p);
                    if (p_ch == '^') p_ch = '!';
                    const bool negated = p_ch == '!';
                    if (negated) p_ch = pc(++p);
                    unsigned char prev_ch = 0;
                    bool matched = false;
                    do {
                        if (p_ch == 0) return AbortAll;
                        if (p_ch == '\\') {
                            p_ch = pc(++p);
                            if (p_ch == 0) return AbortAll;
                            if (t_ch == p_ch) matched = true;
                        } else if (p_ch == '-' && prev_ch && pc(p + 1) && pc(p + 1) != ']') {
                            p_ch = pc(++p);
                            if (p_ch == '\\') {
                                p_ch = pc(++p);
                                if (p_ch == 0) return AbortAll;
                            }
                            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                            p_ch = 0;  // a range cannot start another range
                        } else if (p_ch == '[' && pc(p + 1) == ':') {
                            p += 2;
                            const std::size_t s = p;
                            while ((p_ch = pc(p)) != 0 && p_ch != ']') ++p;
                            if (p_ch == 0) return AbortAll;
                            if (p < s + 1 || pc(p - 1) != ':') {
                                // no ":]": an ordinary '['
                                p = s - 2;
                                p_ch = '[';
                                if (t_ch == p_ch) matched = true;
                                continue;
                            }
                            bool known = false;
                            if (in_class(m_p.substr(s, p - s - 1), t_ch, known)) matched = true;
                            if (!known) return AbortAll;
                            p_ch = 0;
                        } else if (t_ch == p_ch) {
                            matched = true;
                        }
                    } while (prev_ch = p_ch, (p_ch = pc(++p)) != ']');
                    if (matched == negated || t_ch == '/') return NoMatch;
                    continue;
                }
            }
        }
        return tc(t) != 0 ? NoMatch : Match;
    }

private:
    unsigned char pc(std::size_t i) const { return i < m_p.size() ? static_cast<unsigned char>(m_p[i]) : 0; }
    unsigned char tc(std::size_t i) const { return i < m_t.size() ? static_cast<unsigned char>(m_t[i]) : 0; }

    std::string_view m_p;
    std::string_view m_t;
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return Matcher(pattern, text).run(0, 0) == Match; }

}  // namespace velorn::core::sync
