#include "core/src/ext/canon.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/src/base/utf8.hpp"

namespace velorn::core::ext {
namespace {

// A UTF-8 text read as UTF-16 code units, one at a time.
class Utf16Units {
  public:
    explicit Utf16Units(std::string_view s) : m_text(s) {}

    // The next code unit, or -1 after the last.
    int next() {
        if (m_low != 0) return std::exchange(m_low, 0);
        if (m_at >= m_text.size()) return -1;
        std::size_t len = 0;
        char32_t c = utf8_scalar_at(m_text, m_at, len);
        if (c == k_not_scalar) c = static_cast<unsigned char>(m_text[m_at]);
        m_at += len;
        if (c < 0x10000) return static_cast<int>(c);
        c -= 0x10000;
        m_low = static_cast<int>(0xDC00 + (c & 0x3FF));
        return static_cast<int>(0xD800 + (c >> 10));
    }

  private:
    std::string_view m_text;
    std::size_t m_at = 0;
    int m_low = 0;  // the second unit of a pair still to give
};

// True when `a` comes before `b` in UTF-16 code unit order; a prefix comes first.
bool utf16_less(std::string_view a, std::string_view b) {
    Utf16Units x(a);
    Utf16Units y(b);
    for (;;) {
        const int u = x.next();
        const int v = y.next();
        if (u != v) return u < v;
        if (u < 0) return false;
    }
}

void canon_string(std::string_view s, std::string& out) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += k_hex[c >> 4];
                    out += k_hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Iterative, so that a deep value cannot exhaust the stack.
template <class Json>
Result<void> canon(const Json& root, std::string& out) {
    struct Step {
        const Json* value;
        std::vector<std::pair<std::string_view, const Json*>> members;  // an object's, in key order
        std::size_t next = 0;
    };
    std::vector<Step> stack;
    auto write = [&](const Json& v) -> Result<void> {
        switch (v.type()) {
            case nlohmann::json::value_t::null:
                out += "null";
                break;
            case nlohmann::json::value_t::boolean:
                out += v.template get<bool>() ? "true" : "false";
                break;
            case nlohmann::json::value_t::number_integer:
                out += std::to_string(v.template get<std::int64_t>());
                break;
            case nlohmann::json::value_t::number_unsigned:
                out += std::to_string(v.template get<std::uint64_t>());
                break;
            case nlohmann::json::value_t::number_float:
                return std::unexpected(Error::message("kanonik JSON: tam sayı olmayan sayı " + v.dump()));
            case nlohmann::json::value_t::string:
                canon_string(v.template get_ref<const std::string&>(), out);
                break;
            case nlohmann::json::value_t::array:
                out += '[';
                stack.push_back({&v, {}, 0});
                break;
            case nlohmann::json::value_t::object: {
                out += '{';
                Step s{&v, {}, 0};
                s.members.reserve(v.size());
                for (auto it = v.begin(); it != v.end(); ++it) s.members.emplace_back(it.key(), &it.value());
                std::sort(s.members.begin(), s.members.end(),
                          [](const auto& x, const auto& y) { return utf16_less(x.first, y.first); });
                stack.push_back(std::move(s));
                break;
            }
            default:
                return std::unexpected(Error::message("kanonik JSON: desteklenmeyen değer"));
        }
        return {};
    };
    if (auto r = write(root); !r) return r;
    while (!stack.empty()) {
        Step& top = stack.back();
        const bool object = top.value->is_object();
        const std::size_t size = object ? top.members.size() : top.value->size();
        if (top.next == size) {
            out += object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (top.next > 0) out += ',';
        const std::size_t k = top.next++;
        const Json* child = nullptr;
        if (object) {
            canon_string(top.members[k].first, out);
            out += ':';
            child = top.members[k].second;
        } else {
            child = &(*top.value)[k];
        }
        if (auto r = write(*child); !r) return r;  // may grow the stack: `top` is not used after this
    }
    return {};
}

}  // namespace

Result<void> ext_canon_value(const nlohmann::json& value, std::string& out) { return canon(value, out); }
Result<void> ext_canon_value(const nlohmann::ordered_json& value, std::string& out) {
    return canon(value, out);
}

Result<std::string> canonical_json_bytes(const nlohmann::json& value) {
    std::string out;
    if (auto r = canon(value, out); !r) return std::unexpected(std::move(r).error());
    return out;
}

Result<std::string> canonical_json_bytes(const nlohmann::ordered_json& value) {
    std::string out;
    if (auto r = canon(value, out); !r) return std::unexpected(std::move(r).error());
    return out;
}

Error release_record_read_error(std::string_view reader_message) {
    return Error::message("yayın kaydı: " + std::string(reader_message));
}

}  // namespace velorn::core::ext
