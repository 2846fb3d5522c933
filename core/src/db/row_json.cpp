#include "core/src/db/row_json.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "core/src/base/json_member_slots.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::core::db {
namespace {

using Json = nlohmann::ordered_json;

bool integer_text(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Builds the tree of a row's text, with numbers read by the rule of this file. Members go in through
// JsonMemberSlots (the library's own builder scans an object for each new one); a key given twice
// keeps its first place and takes the last value, as with the library's builder.
class PgRowBuilder {
  public:
    using string_t = Json::string_t;
    explicit PgRowBuilder(Json& into) : m_root(into) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(exact_integer(static_cast<std::int64_t>(v))); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(exact_integer(static_cast<std::uint64_t>(v))); }
    bool number_float(Json::number_float_t v, const string_t& text) {
        if (integer_text(text)) return put(text);  // an integer beyond 64 bits
        return put(v);
    }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t&) { return false; }  // never in JSON text
    bool start_object(std::size_t) {
        Json* object = place(Json::object());
        m_levels.push_back(Level{object, JsonMemberSlots(*object)});
        return true;
    }
    bool key(string_t& k) {
        m_member = &m_levels.back().members->slot(std::move(k));
        return true;
    }
    bool end_object() {
        m_levels.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        m_levels.push_back(Level{place(Json::array()), std::nullopt});
        return true;
    }
    bool end_array() {
        m_levels.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    struct Level {
        Json* value;
        std::optional<JsonMemberSlots> members;  // an object's
    };

    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    // The new value's place: the root, the array's end, or the member its key named.
    Json* place(Json v) {
        if (m_levels.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json& top = *m_levels.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *m_member = std::move(v);
        return m_member;
    }

    Json& m_root;
    std::vector<Level> m_levels;
    Json* m_member = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A string at `p` (on its opening quote) that the writer would give back byte for byte: valid UTF-8,
// escapes only in the forms it writes itself. Moves `p` past the closing quote.
bool plain_string(const char*& p, const char* end) {
    const char* q = p + 1;
    bool wide = false;
    for (; q < end && *q != '"'; ++q) {
        const auto c = static_cast<unsigned char>(*q);
        if (c < 0x20) return false;
        if (c >= 0x80) wide = true;
        if (c != '\\') continue;
        if (++q == end) return false;
        switch (*q) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': continue;
            case 'u': {
                // Only the control characters without a short form are written as \u00xx.
                if (end - q < 5 || q[1] != '0' || q[2] != '0' || !is_lower_hex(q[3]) || !is_lower_hex(q[4]))
                    return false;
                const int v = (q[3] - '0') * 16 + (is_digit(q[4]) ? q[4] - '0' : q[4] - 'a' + 10);
                if (v >= 0x20 || v == 0x08 || v == 0x09 || v == 0x0a || v == 0x0c || v == 0x0d) return false;
                q += 4;
                continue;
            }
            default: return false;
        }
    }
    if (q == end) return false;
    if (wide && !is_utf8(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)))) return false;
    p = q + 1;
    return true;
}

// A number at `p`, written as the tree would write it back. Moves `p` past it.
bool plain_number(std::string& out, const char*& p, const char* end) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q == end || !is_digit(*q)) return false;
    if (*q == '0' && q + 1 < end && is_digit(q[1])) return false;
    while (q < end && is_digit(*q)) ++q;
    bool fraction = false;
    if (q < end && *q == '.') {
        fraction = true;
        if (++q == end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        fraction = true;
        if (++q < end && (*q == '+' || *q == '-')) ++q;
        if (q == end || !is_digit(*q)) return false;
        while (q < end && is_digit(*q)) ++q;
    }
    const std::string_view text(p, static_cast<std::size_t>(q - p));
    char buf[64];
    if (fraction) {
        double d = 0;
        const auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec != std::errc() || e != text.data() + text.size() || !std::isfinite(d)) return false;
        char* last = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, static_cast<std::size_t>(last - buf));
    } else {
        std::int64_t v = 0;
        const auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && v <= k_max_exact_integer && v >= -k_max_exact_integer) {
            out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
        } else {  // beyond the exact range: its decimal text
            out += '"';
            out += text;
            out += '"';
        }
    }
    p = q;
    return true;
}

bool plain_value(std::string& out, const char*& p, const char* end) {
    if (p == end) return false;
    const auto literal = [&](std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        out += word;
        p += word.size();
        return true;
    };
    switch (*p) {
        case '"': {
            const char* from = p;
            if (!plain_string(p, end)) return false;
            out.append(from, static_cast<std::size_t>(p - from));
            return true;
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return plain_number(out, p, end);
    }
}

bool append_plain_object(std::string& out, std::string_view text, const std::vector<std::string>& keys) {
    const char* p = text.data();
    const char* end = p + text.size();
    if (p == end || *p++ != '{') return false;
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        if (i) {
            if (p == end || *p++ != ',') return false;
            out += ',';
        }
        if (static_cast<std::size_t>(end - p) < key.size() + 3 || p[0] != '"' ||
            std::string_view(p + 1, key.size()) != key || p[key.size() + 1] != '"' || p[key.size() + 2] != ':')
            return false;
        out.append(p, key.size() + 3);
        p += key.size() + 3;
        if (!plain_value(out, p, end)) return false;
    }
    if (p == end || *p++ != '}' || p != end) return false;
    out += '}';
    return true;
}

}  // namespace

bool pg_plain_keys(const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        for (const char c : k)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

bool append_pg_row_plain(std::string& out, std::string_view text, const std::vector<std::string>& keys) {
    const std::size_t mark = out.size();
    if (append_plain_object(out, text, keys)) return true;
    out.resize(mark);
    return false;
}

Json exact_integer(std::int64_t v) {
    if (v > k_max_exact_integer || v < -k_max_exact_integer) return std::to_string(v);
    return v;
}

Json exact_integer(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(k_max_exact_integer)) return std::to_string(v);
    return v;
}

Json parse_pg_row(std::string_view text) {
    // A server nests as deep as it likes; writing the tree recurses per level.
    if (!json_depth_within(text)) return nullptr;
    Json out;
    PgRowBuilder builder(out);
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false)) return nullptr;
    return out;
}

}  // namespace velorn::core::db
