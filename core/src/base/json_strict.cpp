#include "core/src/base/json_strict.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velorn {
namespace {

struct DuplicateKey {
    std::string key;
};

// Depth of a record under NullRecord: the whole text is 0, its members 1, their elements 2.
constexpr int k_record_depth = 2;

template <class Json>
Result<Json> parse(std::string_view text, DuplicateKeys dup) {
    std::vector<std::set<std::string>> seen;  // keys of each object still open
    bool record_spoiled = false;              // the open record holds a repeated key
    // The parser gives a key the depth of its object plus one, an object's start and end its own depth.
    typename Json::parser_callback_t check = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        using E = typename Json::parse_event_t;
        if (event == E::object_start) {
            seen.emplace_back();
        } else if (event == E::object_end || event == E::array_end) {
            if (event == E::object_end) seen.pop_back();
            if (depth == k_record_depth && std::exchange(record_spoiled, false)) parsed = nullptr;
        } else if (event == E::key) {
            const auto& name = parsed.template get_ref<const typename Json::string_t&>();
            std::string key(name.begin(), name.end());
            if (seen.back().insert(key).second) return true;
            if (dup == DuplicateKeys::NullRecord && depth > k_record_depth) {
                record_spoiled = true;
            } else {
                throw DuplicateKey{std::move(key)};
            }
        }
        return true;
    };
    try {
        if (dup != DuplicateKeys::Allow) return Json::parse(text.begin(), text.end(), check);
        return Json::parse(text.begin(), text.end());
    } catch (const DuplicateKey& d) {
        return fail("duplicate_key", d.key);
    } catch (const nlohmann::json::exception& e) {
        return fail("invalid_json", e.what());
    }
}

}  // namespace

void wipe_block(void* p, std::size_t n) noexcept {
    if (p && n) sodium_memzero(p, n);
}

Result<WipedJson> parse_wiped_json(std::string_view text, DuplicateKeys dup) { return parse<WipedJson>(text, dup); }

Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys dup) {
    return parse<nlohmann::json>(text, dup);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys dup) {
    return parse<nlohmann::ordered_json>(text, dup);
}

}  // namespace velorn
