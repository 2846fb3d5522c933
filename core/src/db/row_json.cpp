#include "core/src/db/row_json.hpp"

namespace velorn::core::db {
namespace {

using Json = nlohmann::ordered_json;

bool integer_text(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The library's tree builder, with numbers read by the rule of this file.
class PgRowBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    explicit PgRowBuilder(Json& into) : Base(into, false) {}

    bool number_integer(Json::number_integer_t v) { return put(exact_integer(static_cast<std::int64_t>(v))); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(exact_integer(static_cast<std::uint64_t>(v))); }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        if (integer_text(text)) {  // an integer beyond 64 bits
            Json::string_t copy = text;
            return Base::string(copy);
        }
        return Base::number_float(v, text);
    }

  private:
    bool put(Json v) {
        if (v.is_string()) return Base::string(v.get_ref<Json::string_t&>());
        if (v.is_number_unsigned()) return Base::number_unsigned(v.get<Json::number_unsigned_t>());
        return Base::number_integer(v.get<Json::number_integer_t>());
    }
};

}  // namespace

Json exact_integer(std::int64_t v) {
    if (v > k_max_exact_integer || v < -k_max_exact_integer) return std::to_string(v);
    return v;
}

Json exact_integer(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(k_max_exact_integer)) return std::to_string(v);
    return v;
}

Json parse_pg_row(std::string_view text) {
    Json out;
    PgRowBuilder builder(out);
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false)) return nullptr;
    return out;
}

}  // namespace velorn::core::db
