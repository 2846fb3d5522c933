#pragma once
// The JSON value types' code, compiled once (json_instances.cpp, ordered_json_instances.cpp) instead
// of again in every unit that uses it: each type's members, its text parsers (over a std::string and
// over a char range), its writer and its const iterator. A unit that sees these declarations still
// inlines what the optimiser inlines and calls the one copy for the rest, so its object no longer
// carries a copy of each (they were a sixth of all the code the build emitted). The libraries' and
// the tests' precompiled headers include this header; a unit built without one instantiates what it
// uses itself, as before.
#include <nlohmann/json.hpp>
#include <string>

namespace velorn::json_input {
// The parsers' two inputs: a std::string, and a char range (std::string_view, const char*).
using Text = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using Chars = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace velorn::json_input

// `kind` is `extern` for the declarations below and empty in the two units that define them;
// `object` is the value type's object template (std::map for nlohmann::json, nlohmann::ordered_map
// for nlohmann::ordered_json).
#define VELORN_JSON_INSTANCES(kind, object)                                                               \
    kind template class nlohmann::basic_json<object>;                                                     \
    kind template class nlohmann::detail::serializer<nlohmann::basic_json<object>>;                       \
    kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::basic_json<object>>;              \
    kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::basic_json<object>>;     \
    kind template class nlohmann::detail::iter_impl<const nlohmann::basic_json<object>>;                  \
    kind template class nlohmann::detail::lexer<nlohmann::basic_json<object>, velorn::json_input::Text>;  \
    kind template class nlohmann::detail::lexer<nlohmann::basic_json<object>, velorn::json_input::Chars>; \
    kind template class nlohmann::detail::parser<nlohmann::basic_json<object>, velorn::json_input::Text>; \
    kind template class nlohmann::detail::parser<nlohmann::basic_json<object>, velorn::json_input::Chars>;

VELORN_JSON_INSTANCES(extern, std::map)
VELORN_JSON_INSTANCES(extern, nlohmann::ordered_map)
extern template class nlohmann::detail::output_string_adapter<char, std::string>;
