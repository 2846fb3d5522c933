#pragma once
// Reading a command's arguments from the call: payload arguments by key from the call's JSON object,
// managed states by type. The first argument that cannot be read ends the call with its error text;
// later arguments are not read. Included by the files that register commands.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_reply.hpp"
#include "app/src/lib/command_table.hpp"
#include "app/src/lib/state_registry.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::lib {

// "invalid args `key` for command `name`: detail"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string unnamed_arg_text(std::string_view command);
std::string state_missing_text(std::string_view type, std::string_view param, std::string_view command);
// "invalid type: found <what the value is>, expected <expected>"
std::string type_mismatch_text(const nlohmann::json& found, std::string_view expected);
// "invalid value: found <value>, expected <expected>"
std::string range_mismatch_text(const nlohmann::json& found, std::string_view expected);

// How one argument type is read from its JSON value: `read` gives the value or the mismatch text.
// Records specialise it or give a static `from_arg(const nlohmann::json&)` of the same shape.
template <class T>
struct ArgReader;

template <class T>
concept RecordArg = requires(const nlohmann::json& j) {
    { T::from_arg(j) } -> std::same_as<std::expected<T, std::string>>;
};

// A record that passes a member on unchanged reads it from the second value: the same argument with its
// objects' members in the page's order.
template <class T>
concept OrderedRecordArg = requires(const nlohmann::json& j, const nlohmann::ordered_json& o) {
    { T::from_arg(j, o) } -> std::same_as<std::expected<T, std::string>>;
};

template <RecordArg T>
struct ArgReader<T> {
    static std::expected<T, std::string> read(const nlohmann::json& v) { return T::from_arg(v); }
};

template <>
struct ArgReader<std::string> {
    static std::expected<std::string, std::string> read(const nlohmann::json& v) {
        if (!v.is_string()) return std::unexpected(type_mismatch_text(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct ArgReader<bool> {
    static std::expected<bool, std::string> read(const nlohmann::json& v) {
        if (!v.is_boolean()) return std::unexpected(type_mismatch_text(v, "a boolean"));
        return v.get<bool>();
    }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "a signed 64-bit integer";
    if constexpr (std::is_same_v<T, std::int32_t>) return "a signed 32-bit integer";
    if constexpr (std::is_same_v<T, std::uint8_t>) return "an unsigned 8-bit integer";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "an unsigned 16-bit integer";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
}

// Integers: a JSON integer in the type's range. A number with a fraction or an exponent is refused.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ArgReader<T> {
    static std::expected<T, std::string> read(const nlohmann::json& v) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return std::unexpected(range_mismatch_text(v, integer_name<T>()));
            }
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return std::unexpected(range_mismatch_text(v, integer_name<T>()));
                if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
                    return std::unexpected(range_mismatch_text(v, integer_name<T>()));
                }
            } else {
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
                    return std::unexpected(range_mismatch_text(v, integer_name<T>()));
                }
            }
            return static_cast<T>(i);
        }
        return std::unexpected(type_mismatch_text(v, integer_name<T>()));
    }
};

template <class T>
requires std::is_floating_point_v<T>
struct ArgReader<T> {
    static std::expected<T, std::string> read(const nlohmann::json& v) {
        if (!v.is_number()) return std::unexpected(type_mismatch_text(v, "a number"));
        return v.get<T>();
    }
};

template <>
struct ArgReader<std::vector<std::string>> {
    static std::expected<std::vector<std::string>, std::string> read(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected(type_mismatch_text(v, "an array of strings"));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            if (!item.is_string()) return std::unexpected(type_mismatch_text(item, "a string"));
            out.push_back(item.get<std::string>());
        }
        return out;
    }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ArgReader<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> read(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected(type_mismatch_text(v, "an array of integers"));
        std::vector<T> out;
        for (const auto& item : v) {
            auto r = ArgReader<T>::read(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(*r);
        }
        return out;
    }
};

// Any JSON value, null included.
template <>
struct ArgReader<nlohmann::json> {
    static std::expected<nlohmann::json, std::string> read(const nlohmann::json& v) { return v; }
};

// A JSON object, for arguments that must be one.
struct JsonObject {
    nlohmann::json value;
    static std::expected<JsonObject, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_object()) return std::unexpected(type_mismatch_text(v, "an object"));
        return JsonObject{v};
    }
};

// Parameter declarations, in the order the command reads them.
template <class T>
struct Param {
    std::string_view key;  // lower camel case
};
template <class S>
struct StateParam {
    std::string_view name;  // used in the error text only
};
// A text that is a credential (a token): read as a std::string, while the call's parsed arguments keep
// no copy of it and an asynchronous call's body text is wiped once its arguments are read.
struct SecretParam {
    std::string_view key;
};
// The same for a secret a call may leave out (absent or null: none), read into a text that wipes itself
// when moved from or released.
struct OptionalSecretParam {
    std::string_view key;
};

template <class T>
Param<T> arg(std::string_view key) {
    return {key};
}
template <class S>
StateParam<S> state(std::string_view name) {
    return {name};
}
inline SecretParam secret_arg(std::string_view key) { return {key}; }
inline OptionalSecretParam optional_secret_arg(std::string_view key) { return {key}; }

template <class T>
struct IsOptional : std::false_type {
    using inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};

// What the readers read from; the body is parsed once, on first need, on the thread that reads.
class ArgSource {
  public:
    ArgSource(App& app, const CommandCall& call) : m_app(app), m_call(call) {}
    ~ArgSource();  // out of line: inlined into every command, g++ 12 warns falsely about the body

    App& app() const { return m_app; }
    const CommandCall& call() const { return m_call; }
    std::string_view command() const { return m_call.command; }
    // The arguments object, or the text of why the body is not one.
    const std::expected<nlohmann::json, std::string>& body();
    // The same with every object's members in the page's order, for values passed on unchanged.
    const std::expected<nlohmann::ordered_json, std::string>& ordered_body();

    // Secret arguments: named before the first argument is read, taken out of the body as it is parsed
    // (the other arguments are read from what is left), handed over once.
    void add_secret_key(std::string_view key) { m_secret_keys.push_back(key); }
    bool holds_secret() const { return !m_secret_keys.empty(); }
    // The secret text under `key`: none when the body has no such member, else the error's text.
    std::expected<std::optional<std::string>, std::string> take_secret(std::string_view key);

  private:
    // The body without its secret members, parsed so that no copy of them outlives the parse.
    void strip_secrets();

    App& m_app;
    const CommandCall& m_call;
    std::optional<std::expected<nlohmann::json, std::string>> m_body;
    std::optional<std::expected<nlohmann::ordered_json, std::string>> m_ordered_body;
    std::vector<std::string_view> m_secret_keys;
    std::optional<std::string> m_stripped;                       // the body's text without its secrets
    std::vector<std::pair<std::string_view, std::string>> m_secrets;  // wiped when not taken
};

// The member `key` of the ordered arguments object: none when it is absent, else the error's text.
std::expected<std::optional<nlohmann::ordered_json>, std::string> ordered_member(ArgSource& src,
                                                                                 std::string_view key);

template <class P>
struct ParamTraits;

template <class T>
struct ParamTraits<Param<T>> {
    using value_type = T;

    static std::expected<T, std::string> read(ArgSource& src, const Param<T>& p) {
        constexpr bool optional = IsOptional<T>::value;
        const std::string_view cmd = src.command();
        if (p.key.empty()) {
            if constexpr (optional) {
                return T{};
            } else {
                return std::unexpected(invalid_args_text(p.key, cmd, unnamed_arg_text(cmd)));
            }
        }
        if (src.call().raw)
            return std::unexpected(invalid_args_text(p.key, cmd, bytes_payload_text(cmd, p.key)));
        if constexpr (std::is_same_v<typename IsOptional<T>::inner, nlohmann::ordered_json>) {
            // Any JSON value, its objects' members kept in order.
            auto member = ordered_member(src, p.key);
            if (!member) return std::unexpected(invalid_args_text(p.key, cmd, member.error()));
            if (optional && (!*member || (*member)->is_null())) return T{};
            if (!*member) return std::unexpected(invalid_args_text(p.key, cmd, missing_key_text(cmd, p.key)));
            return T(std::move(**member));
        } else {
            const auto& body = src.body();
            if (!body) return std::unexpected(invalid_args_text(p.key, cmd, body.error()));
            auto it = body->find(p.key);
            if constexpr (optional) {
                using Inner = typename IsOptional<T>::inner;
                if (it == body->end() || it->is_null()) return T{};
                auto value = read_value<Inner>(src, p.key, *it);
                if (!value) return std::unexpected(invalid_args_text(p.key, cmd, value.error()));
                return T(std::move(*value));
            } else {
                if (it == body->end())
                    return std::unexpected(invalid_args_text(p.key, cmd, missing_key_text(cmd, p.key)));
                auto value = read_value<T>(src, p.key, *it);
                if (!value) return std::unexpected(invalid_args_text(p.key, cmd, value.error()));
                return value;
            }
        }
    }

    template <class V>
    static std::expected<V, std::string> read_value(ArgSource& src, std::string_view key,
                                                    const nlohmann::json& v) {
        if constexpr (std::is_same_v<V, Channel>) {
            return read_channel(src, v);
        } else if constexpr (OrderedRecordArg<V>) {
            auto ordered = ordered_member(src, key);
            if (!ordered) return std::unexpected(std::move(ordered.error()));
            return V::from_arg(v, ordered->value_or(nullptr));
        } else {
            return ArgReader<V>::read(v);
        }
    }

    static std::expected<Channel, std::string> read_channel(ArgSource& src, const nlohmann::json& v) {
        auto id = v.is_object() ? v.find("__velornChannel") : v.end();
        if (!v.is_object() || id == v.end() || !id->is_number_unsigned() ||
            id->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(type_mismatch_text(v, "a channel"));
        }
        return Channel(src.app(), src.call().window_label, id->get<std::uint32_t>());
    }
};

// A secret argument's text as a handler takes it (a std::string, by value or by reference). What it still
// holds when it goes is overwritten: the text a handler took by reference, or one read before an argument
// that was refused.
class SecretArgText : public std::string {
  public:
    explicit SecretArgText(std::string&& text) noexcept : std::string(std::move(text)) {}
    SecretArgText(SecretArgText&& other) noexcept : std::string(std::move(other)) { other.wipe(); }
    SecretArgText(const SecretArgText&) = delete;
    SecretArgText& operator=(const SecretArgText&) = delete;
    SecretArgText& operator=(SecretArgText&&) = delete;
    ~SecretArgText() { wipe(); }

  private:
    void wipe() noexcept { core::secret_store::wipe_string(*this); }
};

template <>
struct ParamTraits<SecretParam> {
    using value_type = SecretArgText;

    static std::expected<SecretArgText, std::string> read(ArgSource& src, const SecretParam& p) {
        const std::string_view cmd = src.command();
        if (src.call().raw) return std::unexpected(invalid_args_text(p.key, cmd, bytes_payload_text(cmd, p.key)));
        auto taken = src.take_secret(p.key);
        if (!taken) return std::unexpected(invalid_args_text(p.key, cmd, taken.error()));
        if (!*taken) return std::unexpected(invalid_args_text(p.key, cmd, missing_key_text(cmd, p.key)));
        SecretArgText out(std::move(**taken));
        core::secret_store::wipe_string(**taken);
        return out;
    }
};

template <>
struct ParamTraits<OptionalSecretParam> {
    using value_type = std::optional<core::secret_store::SecretText>;

    static std::expected<value_type, std::string> read(ArgSource& src, const OptionalSecretParam& p) {
        const std::string_view cmd = src.command();
        if (src.call().raw) return std::unexpected(invalid_args_text(p.key, cmd, bytes_payload_text(cmd, p.key)));
        auto taken = src.take_secret(p.key);
        if (!taken) {
            const auto& body = src.body();
            const auto it = body ? body->find(p.key) : nlohmann::json::const_iterator();
            if (body && it != body->end() && it->is_null()) return value_type();
            return std::unexpected(invalid_args_text(p.key, cmd, taken.error()));
        }
        if (!*taken) return value_type();
        value_type out(std::in_place, std::move(**taken));
        core::secret_store::wipe_string(**taken);  // a short text's bytes stay where it was moved from
        return out;
    }
};

// Names the secret parameters to the source before any argument is read.
template <class P>
void note_secret(ArgSource&, const P&) {}
inline void note_secret(ArgSource& src, const SecretParam& p) { src.add_secret_key(p.key); }
inline void note_secret(ArgSource& src, const OptionalSecretParam& p) { src.add_secret_key(p.key); }

template <class S>
struct ParamTraits<StateParam<S>> {
    using value_type = std::shared_ptr<S>;

    static std::expected<std::shared_ptr<S>, std::string> read(ArgSource& src, const StateParam<S>& p) {
        auto s = src.app().states().template get<S>();
        if (!s) return std::unexpected(state_missing_text(type_name(typeid(S)), p.name, src.command()));
        return s;
    }
};

// Reads every parameter in order; stops at the first failure.
inline std::expected<std::tuple<>, std::string> read_args(ArgSource&) { return std::tuple<>{}; }

template <class P, class... Rest>
std::expected<std::tuple<typename ParamTraits<P>::value_type, typename ParamTraits<Rest>::value_type...>,
              std::string>
read_args(ArgSource& src, const P& first, const Rest&... rest) {
    auto head = ParamTraits<P>::read(src, first);
    if (!head) return std::unexpected(std::move(head.error()));
    auto tail = read_args(src, rest...);
    if (!tail) return std::unexpected(std::move(tail.error()));
    return std::tuple_cat(std::make_tuple(std::move(*head)), std::move(*tail));
}

// What the schema says of each parameter: payload arguments have a key and a type; managed states are
// no part of the payload and say nothing.
template <class T>
struct IsIntegerList : std::false_type {};
template <class T>
struct IsIntegerList<std::vector<T>> : std::bool_constant<std::is_integral_v<T> && !std::is_same_v<T, bool>> {};

template <class T>
constexpr std::string_view schema_type() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "i64";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "i32";
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return "string[]";
    } else if constexpr (IsIntegerList<T>::value) {
        return "integer[]";
    } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
        return "any";
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        return "object";
    } else if constexpr (std::is_same_v<T, Channel>) {
        return "channel";
    } else {
        return "record";
    }
}

template <class P>
void describe_param(std::vector<ArgSpec>&, const P&) {}

template <class T>
void describe_param(std::vector<ArgSpec>& out, const Param<T>& p) {
    using Inner = typename IsOptional<T>::inner;
    constexpr std::string_view type = schema_type<Inner>();
    std::string record;
    if constexpr (type == "record") record = type_name(typeid(Inner));
    out.push_back(ArgSpec{p.key, type, IsOptional<T>::value, std::move(record)});
}
inline void describe_param(std::vector<ArgSpec>& out, const SecretParam& p) {
    out.push_back(ArgSpec{p.key, "string", false, {}});
}
inline void describe_param(std::vector<ArgSpec>& out, const OptionalSecretParam& p) {
    out.push_back(ArgSpec{p.key, "string", true, {}});
}

template <class... P>
std::vector<ArgSpec> describe_params(const P&... params) {
    std::vector<ArgSpec> out;
    (describe_param(out, params), ...);
    return out;
}

}  // namespace velorn::app::lib
