#include "core/src/base/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace velorn {
namespace {

struct DuplicateKey {
    std::string key;
};

template <class Json>
Result<Json> parse(std::string_view text, DuplicateKeys dup) {
    std::vector<std::set<std::string>> seen;  // keys of each object still open
    typename Json::parser_callback_t check = [&](int, typename Json::parse_event_t event, Json& parsed) {
        using E = typename Json::parse_event_t;
        if (event == E::object_start) {
            seen.emplace_back();
        } else if (event == E::object_end) {
            seen.pop_back();
        } else if (event == E::key && !seen.back().insert(parsed.template get<std::string>()).second) {
            throw DuplicateKey{parsed.template get<std::string>()};
        }
        return true;
    };
    try {
        if (dup == DuplicateKeys::Refuse) return Json::parse(text.begin(), text.end(), check);
        return Json::parse(text.begin(), text.end());
    } catch (const DuplicateKey& d) {
        return fail("duplicate_key", d.key);
    } catch (const nlohmann::json::exception& e) {
        return fail("invalid_json", e.what());
    }
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys dup) {
    return parse<nlohmann::json>(text, dup);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys dup) {
    return parse<nlohmann::ordered_json>(text, dup);
}

}  // namespace velorn
