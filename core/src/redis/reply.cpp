#include "core/src/redis/reply.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace velorn::core::redis {

Error reply_too_large_error() {
    Error e{"redis_reply_too_large", {}, {}, 0};
    e.user_text = "Redis yanıtı çok büyük";
    return e;
}

namespace {

Error protocol_error(std::string_view what) {
    Error e{"redis_protocol", std::string(what), {}, 0};
    e.user_text = "protocol error: " + std::string(what);
    return e;
}

Error too_large_error() { return reply_too_large_error(); }

// Strict decimal integer: an optional "-" then digits, no blanks.
std::optional<std::int64_t> parse_int(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        return s.front() == '-' ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_aggregate(char t) { return t == '*' || t == '~' || t == '%' || t == '|' || t == '>'; }

Reply::Kind aggregate_kind(char t) {
    switch (t) {
        case '~': return Reply::Kind::Set;
        case '%': return Reply::Kind::Map;
        case '|': return Reply::Kind::Attribute;
        case '>': return Reply::Kind::Push;
        default: return Reply::Kind::Array;
    }
}

}  // namespace

const Reply* Reply::find_error() const {
    if (kind == Kind::Error) return this;
    for (const auto& e : elems) {
        if (const Reply* found = e.find_error()) return found;
    }
    return nullptr;
}

namespace {
template <class Words>
void encode_words(const Words& words, std::string& out) {
    out += '*';
    out += std::to_string(words.size());
    out += "\r\n";
    for (const auto& arg : words) {
        out += '$';
        out += std::to_string(std::string_view(arg).size());
        out += "\r\n";
        out += arg;
        out += "\r\n";
    }
}
}  // namespace

void encode_command(const Command& command, std::string& out) { encode_words(command, out); }

void encode_command(std::initializer_list<std::string_view> words, std::string& out) { encode_words(words, out); }

std::string encode_command(const Command& command) {
    std::string out;
    encode_command(command, out);
    return out;
}

namespace {
constexpr std::size_t k_large_bulk = 1 << 16;
}  // namespace

void ReplyReader::feed(std::string_view bytes) {
    // Drop what earlier replies used before growing the buffer.
    if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
        m_buf.erase(0, m_pos);
        m_pos = 0;
    }
    m_buf.append(bytes);
}

bool ReplyReader::spend(std::size_t bytes) {
    if (m_max_reply == 0) return true;
    if (bytes > m_max_reply - std::min(m_spent, m_max_reply)) return false;
    m_spent += bytes;
    return true;
}

std::optional<std::string_view> ReplyReader::line_at(std::size_t at, std::size_t& end) const {
    const auto cr = m_buf.find("\r\n", at);
    if (cr == std::string::npos) return std::nullopt;
    end = cr + 2;
    return std::string_view(m_buf).substr(at, cr - at);
}

void ReplyReader::complete(Reply r) {
    m_head_counted = false;
    while (true) {
        if (m_stack.empty()) {
            m_done = std::move(r);
            m_spent = 0;
            return;
        }
        Frame& top = m_stack.back();
        top.reply.elems.push_back(std::move(r));
        if (--top.remaining > 0) return;
        r = std::move(top.reply);
        m_stack.pop_back();
    }
}

Result<bool> ReplyReader::step() {
    if (m_pos >= m_buf.size()) return false;
    std::size_t end = 0;
    auto line = line_at(m_pos + 1, end);
    if (!line) {
        // The type byte, the line and its CR may be here without the LF yet.
        if (m_buf.size() - m_pos > k_max_line + 2) return fail(protocol_error("line too long"));
        return false;
    }
    if (line->size() > k_max_line) return fail(protocol_error("line too long"));
    const char type = m_buf[m_pos];
    const std::string_view text = *line;
    // An element is counted once, with its body, when its line is first whole: a bulk string whose
    // body has yet to arrive comes back here counted, and one too large is refused before it is held.
    if (!m_head_counted) {
        std::size_t body = 0;
        if (type == '$' || type == '=' || type == '!') {
            const auto len = parse_int(text);
            if (len && *len > 0 && *len <= k_max_bulk) body = static_cast<std::size_t>(*len) + 2;
        }
        if (!spend(end - m_pos + body + k_element_cost)) return fail(too_large_error());
        m_head_counted = true;
    }
    Reply r;
    switch (type) {
        case '+':
            r = Reply::simple(std::string(text));
            break;
        case '-':
        case '!':
            if (type == '-') {
                r = Reply::error(std::string(text));
                break;
            }
            [[fallthrough]];
        case '$':
        case '=': {
            auto len = parse_int(text);
            if (!len || *len < -1 || *len > k_max_bulk) return fail(protocol_error("bad length"));
            if (*len == -1) {
                if (type != '$') return fail(protocol_error("bad length"));
                m_pos = end;
                complete(Reply::nil());
                return true;
            }
            const auto n = static_cast<std::size_t>(*len);
            if (m_buf.size() < end + n + 2) {
                // Room for a large value at once, rather than a buffer that doubles (and copies) on
                // its way there. Unused pages of the reservation take no memory.
                if (n >= k_large_bulk) m_buf.reserve(end + n + 2);
                return false;
            }
            if (m_buf.compare(end + n, 2, "\r\n") != 0) return fail(protocol_error("bad terminator"));
            std::string body;
            if (n >= k_large_bulk) {
                // A large value leaves the buffer without a copy: the buffer becomes the value, and
                // what follows it starts a new buffer.
                std::string rest = m_buf.substr(end + n + 2);
                body = std::move(m_buf);
                body.erase(0, end);
                body.resize(n);
                m_buf = std::move(rest);
                end = 0;
            } else {
                body = m_buf.substr(end, n);
                end += n + 2;
            }
            if (type == '$') {
                r = Reply::bulk(std::move(body));
            } else if (type == '!') {
                r = Reply::error(std::move(body));
            } else {
                if (body.size() < 4 || body[3] != ':') return fail(protocol_error("bad verbatim string"));
                r.kind = Reply::Kind::Verbatim;
                r.str = body.substr(4);
            }
            break;
        }
        case ':': {
            auto v = parse_int(text);
            if (!v) return fail(protocol_error("bad integer"));
            r = Reply::of_integer(*v);
            break;
        }
        case '_':
            if (!text.empty()) return fail(protocol_error("bad null"));
            break;
        case ',': {
            auto v = parse_double(text);
            if (!v) return fail(protocol_error("bad double"));
            r.kind = Reply::Kind::Double;
            r.dbl = *v;
            break;
        }
        case '#':
            if (text != "t" && text != "f") return fail(protocol_error("bad boolean"));
            r.kind = Reply::Kind::Boolean;
            r.boolean = text == "t";
            break;
        case '(': {
            std::string_view digits = text;
            if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return fail(protocol_error("bad big number"));
            r.kind = Reply::Kind::BigNumber;
            r.str = (text.front() == '-' ? "-" : "") + std::string(digits);
            break;
        }
        default: {
            if (!is_aggregate(type)) return fail(protocol_error("unknown reply type"));
            auto count = parse_int(text);
            if (!count || *count < -1 || *count > k_max_count) return fail(protocol_error("bad count"));
            if (*count == -1) {
                if (type != '*') return fail(protocol_error("bad count"));
                m_pos = end;
                complete(Reply::nil());
                return true;
            }
            std::int64_t items = *count;
            if (type == '%' || type == '|') items *= 2;
            if (type == '|') items += 1;  // the described reply follows the attribute's pairs
            r.kind = aggregate_kind(type);
            m_pos = end;
            if (items == 0) {
                complete(std::move(r));
                return true;
            }
            if (m_stack.size() >= k_max_depth) return fail(protocol_error("nesting too deep"));
            // No reservation from the announced count: a hostile count must not allocate.
            m_stack.push_back(Frame{std::move(r), items});
            m_head_counted = false;
            return true;
        }
    }
    m_pos = end;
    complete(std::move(r));
    return true;
}

Result<std::optional<Reply>> ReplyReader::next() {
    if (m_failed) return fail(*m_failed);
    while (!m_done) {
        auto progressed = step();
        if (!progressed) {
            m_failed = progressed.error();
            return fail(progressed.error());
        }
        if (!*progressed) return std::optional<Reply>{};
    }
    std::optional<Reply> out = std::move(m_done);
    m_done.reset();
    return out;
}

}  // namespace velorn::core::redis
