#include "app/src/redis/keys.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/src/redis/reply_json.hpp"
#include "core/src/base/json_member_slots.hpp"
#include "core/src/base/listing_limits.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::redis {

namespace cr = core::redis;
using J = nlohmann::ordered_json;

namespace {

template <class T>
boost::asio::awaitable<Result<T>> await(cr::Pending<T> p) {
    auto joined = co_await core::ctx::async_join(std::move(p));
    if (!joined) co_return fail(Error::message(joined.error().what));
    co_return std::move(*joined);
}

// An unsigned 64-bit decimal with an optional "+".
std::optional<std::uint64_t> parse_cursor(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// SCAN on one node until its cursor returns to 0 or `names` holds the limit. A server that answers
// the cursor it was sent, or keeps answering new ones for k_scan_steps steps, ends the walk with what
// was gathered. A batch is kept whole, so one past the listing's bounds fails the walk.
boost::asio::awaitable<Result<>> scan_node(const cr::Client& node, const std::string& pattern,
                                           std::vector<std::string>& names, ListingTally& tally) {
    std::uint64_t cursor = 0;
    std::size_t steps = 0;
    do {
        cr::Command scan{"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", "500"};
        auto reply = co_await redis_query(node, std::move(scan));
        if (!reply) co_return fail(reply.error());
        if (reply->kind != cr::Reply::Kind::Array || reply->elems.size() != 2) co_return Result<>{};
        auto batch = redis_reply_texts(reply->elems[1]);
        for (const auto& name : batch)
            if (!tally.add(name.size())) co_return fail(Error::message(std::string(k_scan_too_many)));
        names.insert(names.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        const auto text = redis_reply_text(reply->elems[0]);
        const auto next = text ? parse_cursor(*text) : std::nullopt;
        if (!next || (*next == cursor && cursor != 0)) co_return Result<>{};
        cursor = *next;
    } while (cursor != 0 && names.size() < k_scan_limit && ++steps < k_scan_steps);
    co_return Result<>{};
}

// Field-value or member-score pairs from the start of a flat reply; an odd last text is dropped.
std::vector<std::pair<std::string, std::string>> pairs_of(const cr::Reply& reply) {
    auto texts = redis_reply_texts(reply);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) out.emplace_back(std::move(texts[i]), std::move(texts[i + 1]));
    return out;
}

}  // namespace

J score_json(const std::string& text) {
    std::string_view s = text;
    if (s.starts_with('+')) s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || s.starts_with('+') || p != s.data() + s.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return text;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite; too small rounds to zero.
        const bool huge = s.find_first_of("eE") != std::string_view::npos && s.find("e-") == std::string_view::npos &&
                          s.find("E-") == std::string_view::npos;
        if (huge) return nullptr;
        return 0.0;
    }
    if (!std::isfinite(v)) return nullptr;
    return v;
}

boost::asio::awaitable<Result<std::vector<std::string>>> redis_scan_keys(RedisState& state, std::string session_id,
                                                                        std::string pattern) {
    auto client = redis_session_conn(state, session_id);
    if (!client) co_return fail(client.error());
    if (trim_unicode_space(pattern).empty()) pattern = "*";
    auto nodes = co_await await(client->primaries());
    if (!nodes) co_return fail(nodes.error());
    std::vector<std::string> names;
    ListingTally tally(ListingLimits{});
    for (const auto& node : *nodes) {
        if (names.size() >= k_scan_limit) break;
        auto scanned = co_await scan_node(node, pattern, names, tally);
        if (!scanned) co_return fail(scanned.error());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    co_return names;
}

namespace {

// "{word} {key}" for each key: one pipeline on a single node (its failure is the answer), one request
// each on a cluster (a key whose request fails gets none).
boost::asio::awaitable<Result<std::vector<std::optional<cr::Reply>>>> per_key_replies(RedisState& state,
                                                                                     const std::string& session_id,
                                                                                     const std::string& word,
                                                                                     const std::vector<std::string>& keys) {
    auto client = redis_session_conn(state, session_id);
    if (!client) co_return fail(client.error());
    std::vector<std::optional<cr::Reply>> out;
    if (client->kind() == cr::Client::Kind::Single) {
        std::vector<cr::Command> batch;
        batch.reserve(keys.size());
        for (const auto& k : keys) batch.push_back({word, k});
        auto replies = co_await await(client->pipeline(std::move(batch)));
        if (!replies) co_return fail(replies.error());
        for (auto& r : *replies) out.emplace_back(std::move(r));
        co_return out;
    }
    for (const auto& k : keys) {
        cr::Command one{word, k};
        auto reply = co_await redis_query(*client, std::move(one));
        out.push_back(reply ? std::optional<cr::Reply>(std::move(*reply)) : std::nullopt);
    }
    co_return out;
}

}  // namespace

boost::asio::awaitable<Result<std::map<std::string, std::string>>> redis_key_types(RedisState& state,
                                                                                  std::string session_id,
                                                                                  std::vector<std::string> keys) {
    std::map<std::string, std::string> types;
    if (keys.empty()) co_return types;
    auto replies = co_await per_key_replies(state, session_id, "TYPE", keys);
    if (!replies) co_return fail(replies.error());
    for (std::size_t i = 0; i < keys.size() && i < replies->size(); ++i) {
        if ((*replies)[i]) types[keys[i]] = redis_reply_text(*(*replies)[i]).value_or("");
    }
    co_return types;
}

boost::asio::awaitable<Result<std::map<std::string, std::int64_t>>> redis_key_ttls(RedisState& state,
                                                                                  std::string session_id,
                                                                                  std::vector<std::string> keys) {
    std::map<std::string, std::int64_t> ttls;
    if (keys.empty()) co_return ttls;
    auto replies = co_await per_key_replies(state, session_id, "TTL", keys);
    if (!replies) co_return ttls;
    for (std::size_t i = 0; i < keys.size() && i < replies->size(); ++i) {
        const auto& r = (*replies)[i];
        if (r && r->kind == cr::Reply::Kind::Integer) ttls[keys[i]] = r->integer;
    }
    co_return ttls;
}

namespace {

// The read that fits a key's type, or none for a type whose value is not read.
std::optional<cr::Command> read_for_type(const std::string& type, const std::string& key) {
    if (type == "string") return cr::Command{"GET", key};
    if (type == "list") return cr::Command{"LRANGE", key, "0", "-1"};
    if (type == "set") return cr::Command{"SMEMBERS", key};
    if (type == "hash") return cr::Command{"HGETALL", key};
    if (type == "zset") return cr::Command{"ZRANGE", key, "0", "-1", "WITHSCORES"};
    return std::nullopt;
}

// {keyType, ttl, value}, the value shaped by the type from the read's reply (none: null); past the
// bound of its JSON text "redis_reply_too_large".
Result<J> key_value(const std::string& type, std::int64_t ttl, std::optional<cr::Reply> reply) {
    J value = nullptr;
    std::size_t text = 0;  // the value's JSON text so far
    const auto counted = [&](std::size_t n) {
        text += n;
        return text <= k_max_reply_json_bytes;
    };
    if (reply && type == "hash") {
        value = J::object();
        core::JsonMemberSlots fields(value);
        for (auto& [field, v] : pairs_of(*reply)) {
            if (!counted(json_text_bytes(field) + json_text_bytes(v) + 2)) return fail(cr::reply_too_large_error());
            fields.slot(std::move(field)) = std::move(v);
        }
    } else if (reply && type == "zset") {
        value = J::array();
        for (auto& [member, score] : pairs_of(*reply)) {
            if (!counted(json_text_bytes(member) + json_text_bytes(score) + 22))
                return fail(cr::reply_too_large_error());
            J entry = J::object();
            entry["member"] = member;
            entry["score"] = score_json(score);
            value.push_back(std::move(entry));
        }
    } else if (reply) {
        value = VL_TRY(redis_reply_to_json_within(std::move(*reply)));
    }
    J out = J::object();
    out["keyType"] = type;
    out["ttl"] = ttl;
    out["value"] = std::move(value);
    return out;
}

// The coroutine form of a call that answers through a callback.
template <class T, class Start>
boost::asio::awaitable<Result<T>> awaited(Start start) {
    core::ctx::Completer<Result<T>> done;
    auto answer = done.pending();
    start([done = std::make_shared<decltype(done)>(std::move(done))](Result<T> r) { done->set(std::move(r)); });
    co_return co_await await(std::move(answer));
}

}  // namespace

void redis_read_value_then(RedisState& state, const std::string& session_id, std::string key,
                           std::function<void(Result<J>)> done) {
    auto client = redis_session_conn(state, session_id);
    if (!client) return done(fail(client.error()));
    // The type and the time to live in one round trip (a reply for each request, in order); the read
    // that fits the type after it.
    std::vector<cr::Command> head{{"TYPE", key}, {"TTL", key}};
    client->pipeline(std::move(head))
        .on_ready_take([c = *client, key = std::move(key), done = std::move(done)](
                           core::ctx::Joined<Result<std::vector<cr::Reply>>>&& heads) mutable {
            if (!heads) return done(fail(Error::message(heads.error().what)));
            if (!*heads) return done(fail(std::move(*heads).error()));
            std::string type = redis_reply_text((**heads)[0]).value_or("none");
            const cr::Reply& ttl_reply = (**heads)[1];
            const std::int64_t ttl = ttl_reply.kind == cr::Reply::Kind::Integer ? ttl_reply.integer : -1;
            auto read = read_for_type(type, key);
            if (!read) return done(key_value(type, ttl, std::nullopt));
            redis_query_then(c, std::move(*read),
                             [type = std::move(type), ttl, done = std::move(done)](Result<cr::Reply> reply) {
                                 if (!reply) return done(fail(std::move(reply).error()));
                                 done(key_value(type, ttl, std::move(*reply)));
                             });
        });
}

boost::asio::awaitable<Result<J>> redis_read_value(RedisState& state, std::string session_id, std::string key) {
    co_return co_await awaited<J>(
        [&](auto done) { redis_read_value_then(state, session_id, std::move(key), std::move(done)); });
}

void redis_raw_command_then(RedisState& state, const std::string& session_id, std::vector<std::string> args,
                            std::function<void(Result<J>)> done) {
    if (args.empty()) return done(fail(Error::message("Komut yok")));
    auto client = redis_session_conn(state, session_id);
    if (!client) return done(fail(client.error()));
    redis_query_then(*client, std::move(args), [done = std::move(done)](Result<cr::Reply> reply) {
        if (!reply) return done(fail(std::move(reply).error()));
        done(redis_reply_to_json_within(std::move(*reply)));
    });
}

boost::asio::awaitable<Result<J>> redis_raw_command(RedisState& state, std::string session_id,
                                                   std::vector<std::string> args) {
    co_return co_await awaited<J>(
        [&](auto done) { redis_raw_command_then(state, session_id, std::move(args), std::move(done)); });
}

cr::Command set_command(std::string key, std::string value, std::optional<std::int64_t> ttl) {
    if (ttl && *ttl > 0) return {"SET", std::move(key), std::move(value), "EX", std::to_string(*ttl)};
    return {"SET", std::move(key), std::move(value)};
}

cr::Command expire_command(std::string key, std::int64_t ttl) {
    if (ttl > 0) return {"EXPIRE", std::move(key), std::to_string(ttl)};
    return {"PERSIST", std::move(key)};
}

void redis_write_then(RedisState& state, const std::string& session_id, cr::Command command,
                      std::function<void(Result<>)> done) {
    auto client = redis_session_conn(state, session_id);
    if (!client) return done(fail(client.error()));
    redis_query_then(*client, std::move(command), [done = std::move(done)](Result<cr::Reply> reply) {
        if (!reply) return done(fail(std::move(reply).error()));
        done(Result<>{});
    });
}

}  // namespace velorn::app::redis
