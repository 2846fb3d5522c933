#pragma once
// Replies of the Redis serialization protocol (versions 2 and 3) and the reader that cuts them out of
// a byte stream, plus the writer of requests. Pure code: no sockets, no Asio.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::redis {

// One request: the command word and its arguments, each sent as one bulk string, unchanged.
using Command = std::vector<std::string>;

struct Reply {
    enum class Kind {
        Nil,
        Integer,
        Bulk,       // bytes, not necessarily UTF-8
        Simple,     // a status line such as "OK"
        Error,      // the server's error line, in `str`
        Array,
        Set,
        Map,        // `elems` holds key, value, key, value, ...
        Attribute,  // `elems` holds key, value pairs, then the reply they describe as the last element
        Push,
        Double,
        Boolean,
        Verbatim,   // `str` holds the text without its format tag
        BigNumber,  // `str` holds the decimal digits with an optional leading "-"
    };

    Kind kind = Kind::Nil;
    std::string str;
    std::int64_t integer = 0;
    double dbl = 0;
    bool boolean = false;
    std::vector<Reply> elems;

    static Reply nil() { return {}; }
    static Reply simple(std::string s) { return make(Kind::Simple, std::move(s)); }
    static Reply bulk(std::string s) { return make(Kind::Bulk, std::move(s)); }
    static Reply error(std::string s) { return make(Kind::Error, std::move(s)); }
    static Reply of_integer(std::int64_t v) {
        Reply r;
        r.kind = Kind::Integer;
        r.integer = v;
        return r;
    }
    static Reply aggregate(Kind kind, std::vector<Reply> items) {
        Reply r;
        r.kind = kind;
        r.elems = std::move(items);
        return r;
    }

    bool is_error() const { return kind == Kind::Error; }
    // The first error reply at any depth (this reply or one nested in an aggregate), or null.
    const Reply* find_error() const;

  private:
    static Reply make(Kind kind, std::string s) {
        Reply r;
        r.kind = kind;
        r.str = std::move(s);
        return r;
    }
};

// Writes one request as an array of bulk strings.
void encode_command(const Command& command, std::string& out);
void encode_command(std::initializer_list<std::string_view> words, std::string& out);
std::string encode_command(const Command& command);

// "redis_reply_too_large" ("Redis yanıtı çok büyük"): a reply, or what it becomes, past its bound.
Error reply_too_large_error();

// Cuts whole replies out of the bytes a server sends. Resumable: a reply split across reads is
// continued where it stopped, so a large reply is read once, never re-scanned. Hostile input (a line
// without end, a huge or negative length, deep nesting, a bad terminator) is a protocol error, after
// which the reader is spent.
class ReplyReader {
  public:
    static constexpr std::size_t k_max_line = 64 * 1024;
    static constexpr std::int64_t k_max_bulk = 512LL * 1024 * 1024;
    static constexpr std::int64_t k_max_count = 1LL << 32;
    static constexpr std::size_t k_max_depth = 256;
    // What one element of a reply counts against a budget beside its bytes: its place in memory.
    static constexpr std::size_t k_element_cost = sizeof(Reply);

    // `max_reply`: when not 0, the most one reply may cost (its bytes plus k_element_cost for each
    // element); a reply that would cost more fails "redis_reply_too_large" as soon as its size shows,
    // before its bytes are held, and the reader is spent.
    explicit ReplyReader(std::size_t max_reply = 0) : m_max_reply(max_reply) {}

    void feed(std::string_view bytes);
    // The next whole reply; nothing when more bytes are needed; "redis_protocol" on bad input.
    Result<std::optional<Reply>> next();
    // Bytes received but not yet part of a returned reply.
    std::size_t buffered() const { return m_buf.size() - m_pos; }
    // Between replies: nothing buffered, no reply begun, not spent.
    bool idle() const { return buffered() == 0 && m_stack.empty() && !m_done && !m_failed; }

  private:
    struct Frame {
        Reply reply;
        std::int64_t remaining = 0;
    };
    // Parses one element at m_pos; true when one was completed (placed into the stack or m_done).
    Result<bool> step();
    // Counts `bytes` more of the reply being read; false when that passes the budget.
    bool spend(std::size_t bytes);
    void complete(Reply r);
    std::optional<std::string_view> line_at(std::size_t at, std::size_t& end) const;

    std::string m_buf;
    std::size_t m_pos = 0;
    std::vector<Frame> m_stack;
    std::optional<Reply> m_done;
    std::optional<Error> m_failed;
    std::size_t m_max_reply = 0;
    std::size_t m_spent = 0;        // by the reply being read
    bool m_head_counted = false;    // the element at m_pos is in m_spent
};

}  // namespace velorn::core::redis
