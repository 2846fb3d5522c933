#include "app/src/lib/command_args.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::app::lib {

ArgSource::~ArgSource() {
    for (auto& [key, value] : m_secrets) core::secret_store::wipe_string(value);
    if (m_stripped) core::secret_store::wipe_string(*m_stripped);
}

namespace {

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("the boolean {}", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("the integer {}", v.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("the number {}", v.dump());
        case nlohmann::json::value_t::string: {
            std::string s = v.get<std::string>();
            if (s.size() > 40) {
                s.resize(40);
                s.append(3, '.');
            }
            return fmt::format(
                "the string {}",
                nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::object:
            return "an object";
        default:
            return "a value of another kind";
    }
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}

std::string unnamed_arg_text(std::string_view command) {
    return fmt::format("command {} has an argument with no name with a non-optional value", command);
}

std::string state_missing_text(std::string_view type, std::string_view param, std::string_view command) {
    return fmt::format("state {} is not registered: parameter `{}` of command `{}` has nothing to read", type,
                       param, command);
}

std::string type_mismatch_text(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid type: found {}, expected {}", describe(found), expected);
}

std::string range_mismatch_text(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid value: found {}, expected {}", describe(found), expected);
}

namespace {

// A key given twice would make the call ambiguous: refused like any malformed body.
template <class Json>
std::expected<Json, std::string> arguments_object(Result<Json> parsed) {
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_object()) {
        return std::unexpected(type_mismatch_text(nlohmann::json(*parsed), "the arguments as an object"));
    }
    return std::move(*parsed);
}

}  // namespace

void ArgSource::strip_secrets() {
    if (m_stripped || m_secret_keys.empty()) return;
    auto parsed = parse_wiped_json(m_call.body, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) {
        m_stripped = m_call.body;  // refused below with the usual text
        return;
    }
    // Room for every secret first: growing would move the texts and free the old block unwiped, with
    // the bytes a move leaves behind in a short text's own buffer.
    m_secrets.reserve(m_secret_keys.size());
    for (std::string_view key : m_secret_keys) {
        auto it = parsed->find(WipedString(key.begin(), key.end()));
        if (it == parsed->end()) continue;
        if (!it->is_string()) continue;  // left in place: its reader names the wrong type
        // One allocation: assigning from iterators would go through an unwiped temporary string.
        const auto& text = it->get_ref<const WipedString&>();
        m_secrets.emplace_back(key, std::string(text.data(), text.size()));
        parsed->erase(it);
    }
    const WipedString rest = parsed->dump();
    m_stripped.emplace(rest.begin(), rest.end());
}

std::expected<std::optional<std::string>, std::string> ArgSource::take_secret(std::string_view key) {
    // One result, returned from every path so that it is built where the caller keeps it: a short text
    // moved on from here would leave its bytes behind in this frame.
    std::expected<std::optional<std::string>, std::string> taken;
    const auto& args = body();
    if (!args) {
        taken = std::unexpected(args.error());
        return taken;
    }
    for (auto& [name, value] : m_secrets) {
        if (name != key) continue;
        taken->emplace(std::move(value));
        core::secret_store::wipe_string(value);  // a short text's bytes stay where it was moved from
        return taken;
    }
    const auto left = args->find(key);
    if (left != args->end()) taken = std::unexpected(type_mismatch_text(*left, "a string"));
    return taken;
}

const std::expected<nlohmann::json, std::string>& ArgSource::body() {
    strip_secrets();
    if (!m_body) m_body.emplace(arguments_object(parse_json(m_stripped ? *m_stripped : m_call.body, DuplicateKeys::Refuse)));
    return *m_body;
}

const std::expected<nlohmann::ordered_json, std::string>& ArgSource::ordered_body() {
    strip_secrets();
    if (!m_ordered_body) {
        m_ordered_body.emplace(
            arguments_object(parse_ordered_json(m_stripped ? *m_stripped : m_call.body, DuplicateKeys::Refuse)));
    }
    return *m_ordered_body;
}

std::expected<std::optional<nlohmann::ordered_json>, std::string> ordered_member(ArgSource& src,
                                                                                 std::string_view key) {
    const auto& body = src.ordered_body();
    if (!body) return std::unexpected(body.error());
    auto it = body->find(key);
    if (it == body->end()) return std::optional<nlohmann::ordered_json>();
    return std::optional<nlohmann::ordered_json>(*it);
}

}  // namespace velorn::app::lib
