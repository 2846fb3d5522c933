#include "core/src/base/json_strict.hpp"

#include "core/src/base/json_value_builder.hpp"
#include "core/src/base/utf8.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// The bytes of a text that carries a credential, as the parser reads them: a type of its own, so that
// the buffer nlohmann's lexer keeps the raw characters of each token in (for its error messages) wipes
// itself when released.
namespace velorn::wiping {
enum class Byte : unsigned char {};
}  // namespace velorn::wiping

template <>
struct std::char_traits<velorn::wiping::Byte> {
    using char_type = velorn::wiping::Byte;
    using int_type = int;
    static constexpr int_type eof() noexcept { return -1; }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
    static constexpr char_type to_char_type(int_type i) noexcept { return static_cast<char_type>(i); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type not_eof(int_type i) noexcept { return i == eof() ? 0 : i; }
};

template <>
struct std::allocator<velorn::wiping::Byte> {
    using value_type = velorn::wiping::Byte;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    constexpr allocator() noexcept = default;
    template <class U>
    constexpr allocator(const allocator<U>&) noexcept {}  // NOLINT
    value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
    void deallocate(value_type* p, std::size_t n) noexcept {
        velorn::wipe_block(p, n);
        ::operator delete(p);
    }
    friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace velorn {
namespace {

// Hands the parser the text's bytes as wiping::Byte.
struct WipingByte {
    using iterator_category = std::input_iterator_tag;
    using value_type = wiping::Byte;
    using difference_type = std::ptrdiff_t;
    using pointer = const wiping::Byte*;
    using reference = wiping::Byte;

    const char* p = nullptr;

    reference operator*() const { return static_cast<wiping::Byte>(static_cast<unsigned char>(*p)); }
    WipingByte& operator++() {
        ++p;
        return *this;
    }
    WipingByte operator++(int) {
        WipingByte before = *this;
        ++p;
        return before;
    }
    bool operator==(const WipingByte& o) const { return p == o.p; }
    bool operator!=(const WipingByte& o) const { return p != o.p; }
};

template <class Json, class It>
Result<Json> parse(std::string_view text, It first, It last, DuplicateKeys dup) {
    // nlohmann's reader takes a NUL byte for the end of the text: a whole value would pass with
    // anything after it. No JSON text holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("invalid_json", fmt::format("NUL byte at {}", nul));
    Json root;
    JsonValueBuilder<Json> builder(root, dup);
    if (Json::sax_parse(first, last, &builder)) return root;
    // A text nested too deep fails as such, whatever else is wrong with it further on; a list of
    // records loses only the record that nests too deep (the builder sets it aside).
    if (dup != DuplicateKeys::NullRecord &&
        (builder.stopped() == JsonBuildStop::TooDeep || !json_depth_within(text)))
        return fail("invalid_json", fmt::format("nesting deeper than {}", k_json_max_depth));
    if (builder.stopped() == JsonBuildStop::DuplicateKey) return fail("duplicate_key", builder.message());
    return fail("invalid_json", builder.message());
}

template <class Json>
Result<Json> parse(std::string_view text, DuplicateKeys dup) {
    return parse<Json>(text, text.begin(), text.end(), dup);
}

template <class Json>
Json parse_or_discarded(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
    Json root;
    JsonValueBuilder<Json> builder(root, DuplicateKeys::Allow);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
    return root;
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

nlohmann::json parse_json_or_discarded(std::string_view text) { return parse_or_discarded<nlohmann::json>(text); }

nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text) {
    return parse_or_discarded<nlohmann::ordered_json>(text);
}

void wipe_block(void* p, std::size_t n) noexcept {
    if (p && n) sodium_memzero(p, n);
}

Result<WipedJson> parse_wiped_json(std::string_view text, DuplicateKeys dup) {
    const WipingByte first{text.data()}, last{text.data() + text.size()};
    return parse<WipedJson>(text, first, last, dup);
}

Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys dup) {
    return parse<nlohmann::json>(text, dup);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys dup) {
    return parse<nlohmann::ordered_json>(text, dup);
}

}  // namespace velorn

// Reading by events: nlohmann's SAX parser over an iterator that counts the bytes it hands out.
namespace velorn {
namespace {

struct CountingByte {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** cursor = nullptr;

    reference operator*() const { return *p; }
    CountingByte& operator++() {
        *cursor = ++p;
        return *this;
    }
    CountingByte operator++(int) {
        CountingByte before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingByte& o) const { return p == o.p; }
    bool operator!=(const CountingByte& o) const { return p != o.p; }
};

enum class EventsLast { Nothing, Key, Open, Value };

bool json_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::size_t json_skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// 0: four hex digits read into v; 1: the text ends first; 2: another byte.
int json_hex4(std::string_view t, std::size_t at, std::uint32_t& v) {
    v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        if (at + k >= t.size()) return 1;
        const char c = t[at + k];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return 2;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return 0;
}

// Why the string token starting at `p` (its opening quote) does not read.
std::string json_string_fault(std::string_view t, std::size_t p) {
    std::size_t i = p + 1;
    for (;;) {
        if (i >= t.size()) return "EOF while parsing a string";
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') return "expected value";
        if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (c == '\\') {
            if (i + 1 >= t.size()) return "EOF while parsing a string";
            const char e = t[i + 1];
            if (e != 'u') {
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return "invalid escape";
                i += 2;
                continue;
            }
            std::uint32_t v = 0;
            if (const int r = json_hex4(t, i + 2, v); r != 0)
                return r == 1 ? "EOF while parsing a string" : "invalid escape";
            i += 6;
            if (v >= 0xDC00 && v <= 0xDFFF) return "lone trailing surrogate in hex escape";
            if (v >= 0xD800 && v <= 0xDBFF) {
                if (i + 1 >= t.size()) return "EOF while parsing a string";
                if (t[i] != '\\' || t[i + 1] != 'u') return "lone leading surrogate in hex escape";
                std::uint32_t w = 0;
                if (const int r = json_hex4(t, i + 2, w); r != 0)
                    return r == 1 ? "EOF while parsing a string" : "invalid escape";
                if (w < 0xDC00 || w > 0xDFFF) return "lone leading surrogate in hex escape";
                i += 6;
            }
            continue;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        if (utf8_scalar_at(t, i, len) == k_not_scalar) return "invalid unicode code point";
        i += len;
    }
}

// Why the token where a value should start (at `p`) does not read.
std::string json_value_fault(std::string_view t, std::size_t p) {
    if (p >= t.size()) return "EOF while parsing a value";
    const char c = t[p];
    if (c == '"') return json_string_fault(t, p);
    if (c == '-' || (c >= '0' && c <= '9')) return "invalid number";
    if (c >= 'a' && c <= 'z') return "expected ident";
    return "expected value";
}

class SaxBridge {
public:
    SaxBridge(std::string_view text, JsonEvents& events, std::size_t max_depth, const char** cursor)
        : m_text(text), m_events(events), m_max_depth(max_depth), m_cursor(cursor) {}

    bool null() {
        m_events.at = consumed();
        return after(m_events.null_value(), EventsLast::Value);
    }
    bool boolean(bool v) {
        m_events.at = consumed();
        return after(m_events.boolean(v), EventsLast::Value);
    }
    bool number_integer(std::int64_t v) {
        number_end();
        return after(m_events.integer(v), EventsLast::Value);
    }
    bool number_unsigned(std::uint64_t v) {
        number_end();
        return after(m_events.unsigned_integer(v), EventsLast::Value);
    }
    bool number_float(double v, const std::string&) {
        number_end();
        return after(m_events.floating(v), EventsLast::Value);
    }
    bool string(std::string& v) {
        m_events.at = consumed();
        return after(m_events.string(v), EventsLast::Value);
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text
    bool key(std::string& k) {
        m_events.at = consumed();
        return after(m_events.key(k), EventsLast::Key);
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        m_fault = syntax_fault(ex.id);
        m_fault_at = std::min(position, m_text.size());
        return false;
    }

    // The handler's stop or the syntax error, with where reading stopped.
    std::optional<JsonReadError> outcome(bool read) const {
        if (read) return std::nullopt;
        if (!m_fault.empty()) return at_offset(m_fault, m_fault_at);
        return at_offset(m_events.error, m_events.at);
    }

    JsonReadError at_offset(const std::string& message, std::size_t offset) const {
        JsonReadError e{message, 1, 0};
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++e.line;
                line_start = i + 1;
            }
        }
        e.column = offset - line_start;
        return e;
    }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(*m_cursor - m_text.data()); }

    // A number is known only after the byte that follows it was read.
    void number_end() {
        std::size_t n = consumed();
        if (n > 0 && n <= m_text.size() && !json_number_byte(m_text[n - 1])) --n;
        m_events.at = n;
    }


    bool after(bool went_on, EventsLast last) {
        m_last = last;
        m_last_end = m_events.at;
        return went_on;
    }

    bool open(bool object) {
        m_events.at = consumed();
        if (m_open.size() >= m_max_depth) {
            m_fault = "recursion limit exceeded";
            m_fault_at = m_events.at;
            return false;
        }
        m_open.push_back(object);
        return after(object ? m_events.begin_object() : m_events.begin_array(), EventsLast::Open);
    }

    bool close() {
        m_events.at = consumed();
        const bool object = m_open.back();
        m_open.pop_back();
        return after(object ? m_events.end_object() : m_events.end_array(), EventsLast::Value);
    }

    // The syntax error's text, from what was read last and the bytes that follow it.
    std::string syntax_fault(int kind) const {
        if (kind == 406) return "number out of range";
        const std::string_view t = m_text;
        std::size_t p = json_skip_space(t, m_last_end);
        if (m_last == EventsLast::Nothing) return json_value_fault(t, p);
        const bool in_object = !m_open.empty() && m_open.back();
        const bool in_array = !m_open.empty() && !m_open.back();
        if (m_last == EventsLast::Key) {
            if (p >= t.size()) return "EOF while parsing an object";
            if (t[p] != ':') return "expected `:`";
            return json_value_fault(t, json_skip_space(t, p + 1));
        }
        if (m_last == EventsLast::Open) {
            if (in_object) {
                if (p >= t.size()) return "EOF while parsing an object";
                if (t[p] != '"') return "key must be a string";
                return json_string_fault(t, p);
            }
            if (p >= t.size()) return "EOF while parsing a list";
            return json_value_fault(t, p);
        }
        if (m_open.empty()) return "trailing characters";
        if (p >= t.size()) return in_object ? "EOF while parsing an object" : "EOF while parsing a list";
        if (t[p] != ',') return in_object ? "expected `,` or `}`" : "expected `,` or `]`";
        p = json_skip_space(t, p + 1);
        if (p >= t.size()) return "EOF while parsing a value";
        if (t[p] == (in_array ? ']' : '}')) return "trailing comma";
        if (in_object) return t[p] == '"' ? json_string_fault(t, p) : "key must be a string";
        return json_value_fault(t, p);
    }

    std::string_view m_text;
    JsonEvents& m_events;
    std::size_t m_max_depth;
    const char** m_cursor;
    std::vector<bool> m_open;  // the arrays and objects open, true for an object
    EventsLast m_last = EventsLast::Nothing;
    std::size_t m_last_end = 0;
    std::string m_fault;
    std::size_t m_fault_at = 0;
};

}  // namespace

std::string JsonReadError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::optional<JsonReadError> read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth) {
    const char* cursor = text.data();
    SaxBridge bridge(text, events, max_depth, &cursor);
    // nlohmann's reader would pass over a byte-order mark; here it is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return bridge.at_offset("expected value", 1);
    const CountingByte first{text.data(), &cursor};
    const CountingByte last{text.data() + text.size(), &cursor};
    bool read = false;
    try {
        read = nlohmann::json::sax_parse(first, last, &bridge, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        // The parser throws only for exhausted memory; the reading failed all the same.
        events.error = "out of memory";
    }
    // nlohmann's reader takes a NUL byte for the end of the text; after a whole value it is a byte too many.
    if (const auto nul = text.find('\0'); read && nul != std::string_view::npos)
        return bridge.at_offset("trailing characters", nul + 1);
    return bridge.outcome(read);
}

}  // namespace velorn
