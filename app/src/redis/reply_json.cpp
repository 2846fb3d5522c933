#include "app/src/redis/reply_json.hpp"

#include <charconv>
#include <cmath>

#include "core/src/base/json_member_slots.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::redis {

using core::redis::Reply;

std::string decode_lossy(std::string_view s) {
    static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (need == 0) {
            out += k_replacement;
            ++i;
            continue;
        }
        std::size_t got = 1;
        while (got < need && i + got < s.size()) {
            const auto c = static_cast<unsigned char>(s[i + got]);
            const unsigned char min = got == 1 ? lo : 0x80;
            const unsigned char max = got == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++got;
        }
        if (got == need) {
            out.append(s.substr(i, need));
        } else {
            out += k_replacement;
        }
        i += got;
    }
    return out;
}

std::string double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "NaN";
    return std::string(buf, end);
}

std::optional<std::string> redis_reply_text(const Reply& r) {
    switch (r.kind) {
        case Reply::Kind::Integer: return std::to_string(r.integer);
        case Reply::Kind::Bulk: return decode_lossy(r.str);
        case Reply::Kind::Simple: return r.str;
        case Reply::Kind::Double: return double_text(r.dbl);
        default: return std::nullopt;
    }
}

std::vector<std::string> redis_reply_texts(const Reply& r) {
    std::vector<std::string> out;
    if (r.kind != Reply::Kind::Array && r.kind != Reply::Kind::Set) return out;
    out.reserve(r.elems.size());
    for (const auto& e : r.elems) out.push_back(redis_reply_text(e).value_or(""));
    return out;
}

std::string key_value_text(const nlohmann::ordered_json& record) {
    using J = nlohmann::ordered_json;
    std::size_t room = 256;
    if (auto v = record.find("value"); v != record.end() && v->is_string())
        room += v->get_ref<const std::string&>().size() + v->get_ref<const std::string&>().size() / 16;
    std::string out;
    out.reserve(room);
    nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                           J::error_handler_t::replace);
    writer.dump(record, false, false, 0);
    return out;
}

nlohmann::ordered_json redis_reply_to_json(Reply&& r) {
    if ((r.kind == Reply::Kind::Bulk || r.kind == Reply::Kind::Verbatim) && is_utf8(r.str))
        return nlohmann::ordered_json(std::move(r.str));
    return redis_reply_to_json(static_cast<const Reply&>(r));
}

nlohmann::ordered_json redis_reply_to_json(const Reply& r) {
    using J = nlohmann::ordered_json;
    switch (r.kind) {
        case Reply::Kind::Nil: return nullptr;
        case Reply::Kind::Integer: return r.integer;
        case Reply::Kind::Bulk: return decode_lossy(r.str);
        case Reply::Kind::Simple: return r.str;
        case Reply::Kind::Verbatim: return decode_lossy(r.str);
        case Reply::Kind::BigNumber: return r.str;
        case Reply::Kind::Boolean: return r.boolean;
        case Reply::Kind::Double:
            if (!std::isfinite(r.dbl)) return nullptr;
            return r.dbl;
        case Reply::Kind::Array:
        case Reply::Kind::Set: {
            J out = J::array();
            for (const auto& e : r.elems) out.push_back(redis_reply_to_json(e));
            return out;
        }
        case Reply::Kind::Map: {
            J out = J::object();
            core::JsonMemberSlots members(out);
            for (std::size_t i = 0; i + 1 < r.elems.size(); i += 2) {
                const auto& key = r.elems[i];
                std::string name = redis_reply_text(key).value_or("");
                if (!redis_reply_text(key)) {
                    name = redis_reply_to_json(key).dump(-1, ' ', false, J::error_handler_t::replace);
                }
                members.slot(std::move(name)) = redis_reply_to_json(r.elems[i + 1]);  // a repeated name keeps its place
            }
            return out;
        }
        case Reply::Kind::Attribute:
        case Reply::Kind::Push:
        case Reply::Kind::Error: return nullptr;
    }
    return nullptr;
}

std::size_t json_text_bytes(std::string_view s) {
    std::size_t n = 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            n += 2;
        } else if (c < 0x20) {
            n += 6;  // \u00XX
        } else {
            ++n;
        }
    }
    return n;
}

namespace {

using J = nlohmann::ordered_json;

// What is left of the text's bound.
class JsonBudget {
  public:
    explicit JsonBudget(std::size_t max) : m_left(max) {}
    bool take(std::size_t n) {
        if (n > m_left) return false;
        m_left -= n;
        return true;
    }
    std::size_t left() const { return m_left; }

  private:
    std::size_t m_left;
};

// The longest text a number takes (a double's shortest round trip, sign and exponent included).
constexpr std::size_t k_number_bytes = 24;

bool text_within(std::string text, J& out, JsonBudget& budget) {
    if (!budget.take(json_text_bytes(text))) return false;
    out = std::move(text);
    return true;
}

// A bulk's bytes as text; its size is looked at first, since the text is never shorter.
bool bulk_within(const std::string& bytes, J& out, JsonBudget& budget) {
    if (bytes.size() > budget.left()) return false;
    return text_within(decode_lossy(bytes), out, budget);
}

bool within(const Reply& r, J& out, JsonBudget& budget) {
    switch (r.kind) {
        case Reply::Kind::Bulk:
        case Reply::Kind::Verbatim: return bulk_within(r.str, out, budget);
        case Reply::Kind::Simple:
        case Reply::Kind::BigNumber: return text_within(r.str, out, budget);
        case Reply::Kind::Integer:
        case Reply::Kind::Double: out = redis_reply_to_json(r); return budget.take(k_number_bytes);
        case Reply::Kind::Boolean: out = r.boolean; return budget.take(5);
        case Reply::Kind::Array:
        case Reply::Kind::Set: {
            out = J::array();
            if (!budget.take(2)) return false;
            for (std::size_t i = 0; i < r.elems.size(); ++i) {
                J e;
                if ((i > 0 && !budget.take(1)) || !within(r.elems[i], e, budget)) return false;
                out.push_back(std::move(e));
            }
            return true;
        }
        case Reply::Kind::Map: {
            out = J::object();
            core::JsonMemberSlots members(out);
            if (!budget.take(2)) return false;
            for (std::size_t i = 0; i + 1 < r.elems.size(); i += 2) {
                const auto& key = r.elems[i];
                std::string name;
                if (auto text = redis_reply_text(key)) {
                    name = std::move(*text);
                } else {
                    J k;
                    if (!within(key, k, budget)) return false;
                    name = k.dump(-1, ' ', false, J::error_handler_t::replace);
                }
                J v;
                if (!budget.take(json_text_bytes(name) + (i > 0 ? 2 : 1)) || !within(r.elems[i + 1], v, budget))
                    return false;
                members.slot(std::move(name)) = std::move(v);  // a repeated name keeps its place
            }
            return true;
        }
        default: out = nullptr; return budget.take(4);
    }
}

}  // namespace

Result<nlohmann::ordered_json> redis_reply_to_json_within(Reply&& r, std::size_t max_bytes) {
    JsonBudget budget(max_bytes);
    J out;
    if ((r.kind == Reply::Kind::Bulk || r.kind == Reply::Kind::Verbatim) && is_utf8(r.str)) {
        if (!budget.take(json_text_bytes(r.str))) return fail(core::redis::reply_too_large_error());
        return J(std::move(r.str));
    }
    if (!within(r, out, budget)) return fail(core::redis::reply_too_large_error());
    return out;
}

}  // namespace velorn::app::redis
