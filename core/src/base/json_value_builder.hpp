#pragma once
// Builds a value from nlohmann's parser events and checks it in the same pass: a repeated key is
// found as the object it repeats in receives it (the object's own lookup, no set of names beside it),
// and nesting is counted as arrays and objects open. Used by the strict reader (json_strict.cpp).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/wiped_json.hpp"

namespace velorn {

enum class JsonBuildStop { None, Syntax, DuplicateKey, TooDeep };

template <class Json>
class JsonValueBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;
    using object_t = typename Json::object_t;
    using array_t = typename Json::array_t;

    // Under NullRecord a record is a value this deep: the whole text is 0, its members 1, their
    // elements 2. A record with a repeated key anywhere inside it, or nesting past the cap, is
    // built no further and becomes null.
    static constexpr std::size_t k_record_depth = 2;

    JsonValueBuilder(Json& root, DuplicateKeys dup) : m_root(root), m_dup(dup) { m_stack.reserve(16); }

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    // A template: sax_parse instantiates the binary formats' readers too, which pass std::string.
    template <class Text>
    bool number_float(number_float_t v, const Text&) {
        return value(v);
    }
    bool string(string_t& v) {
        const bool go_on = value(std::move(v));
        wipe_token(v);
        return go_on;
    }
    bool binary(binary_t&) { return false; }  // JSON text has none
    bool start_object(std::size_t) { return open(nlohmann::detail::value_t::object); }
    bool start_array(std::size_t) { return open(nlohmann::detail::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        const bool go_on = take_key(k);
        wipe_token(k);
        return go_on;
    }

    bool parse_error(std::size_t, const std::string&, const typename Json::exception& e) {
        return stop(JsonBuildStop::Syntax, e.what());
    }

    JsonBuildStop stopped() const { return m_stop; }
    // The parser's message for a syntax error, the key for a repeated one.
    const std::string& message() const { return m_message; }

private:
    // The parser keeps the last text it read in a buffer of its own, which lives as long as the parse,
    // on its stack: a short text lies in the buffer's own object there, and stays once the parse is over
    // unless the next text overwrites it. A document that carries a credential has it wiped once taken.
    static void wipe_token(string_t& t) {
        if constexpr (std::is_same_v<typename string_t::allocator_type, WipingAllocator<char>>) {
            t.resize(t.capacity());
            wipe_block(t.data(), t.size());
            t.clear();
        }
    }

    bool take_key(string_t& k) {
        if (m_skipping) return true;
        auto& members = *m_stack.back()->template get_ptr<object_t*>();
        auto [slot, fresh] = add_member(members, k);
        if (!fresh && m_dup != DuplicateKeys::Allow) {
            // m_stack.size() - 1 is the depth of the object that holds the key.
            if (m_dup == DuplicateKeys::NullRecord && m_stack.size() > k_record_depth) {
                spoil_record();
                return true;
            }
            return stop(JsonBuildStop::DuplicateKey, std::string(k.begin(), k.end()));
        }
        // A repeated key where repeats are allowed: the later value replaces the earlier.
        m_member = &slot->second;
        return true;
    }

    static auto add_member(object_t& members, const string_t& k) {
        if constexpr (requires { members.try_emplace(k); }) {
            return members.try_emplace(k);
        } else {
            return members.emplace(k, Json());
        }
    }

    template <class V>
    bool value(V&& v) {
        if (!m_skipping) put(std::forward<V>(v));
        return true;
    }

    // Places a new value where the parser is: the root, the next element of the open array or the
    // member the last key named.
    template <class V>
    Json* put(V&& v) {
        if (m_stack.empty()) {
            m_root = Json(std::forward<V>(v));
            return &m_root;
        }
        if (auto* elements = m_stack.back()->template get_ptr<array_t*>()) {
            elements->emplace_back(std::forward<V>(v));
            return &elements->back();
        }
        *m_member = Json(std::forward<V>(v));
        return m_member;
    }

    bool open(nlohmann::detail::value_t kind) {
        if (m_skipping) {
            ++m_open;
            return true;
        }
        if (m_open >= k_json_max_depth) {
            // Only inside a record, which lies far above the cap.
            if (m_dup != DuplicateKeys::NullRecord) return stop(JsonBuildStop::TooDeep, {});
            spoil_record();
            ++m_open;
            return true;
        }
        m_stack.push_back(put(kind));
        ++m_open;
        return true;
    }

    bool close() {
        --m_open;
        if (m_skipping) {
            if (m_open == k_record_depth) m_skipping = false;  // the spoiled record itself closed
            return true;
        }
        m_stack.pop_back();
        return true;
    }

    // The open record becomes null; what remains of it is read but not built.
    void spoil_record() {
        *m_stack[k_record_depth] = nullptr;
        m_stack.resize(k_record_depth);
        m_member = nullptr;
        m_skipping = true;
    }

    bool stop(JsonBuildStop why, std::string message) {
        m_stop = why;
        m_message = std::move(message);
        return false;
    }

    Json& m_root;
    DuplicateKeys m_dup;
    std::vector<Json*> m_stack;  // the arrays and objects open and built
    Json* m_member = nullptr;    // the member the last key named
    std::size_t m_open = 0;      // arrays and objects open, built or not
    bool m_skipping = false;     // inside a spoiled record
    JsonBuildStop m_stop = JsonBuildStop::None;
    std::string m_message;
};

}  // namespace velorn
