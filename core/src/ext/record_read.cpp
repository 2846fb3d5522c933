#include "core/src/ext/record_read.hpp"

namespace velorn::core::ext {

FieldProblem read_text_field(const RecordJson& v, std::string& out) {
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

FieldProblem read_opt_text_field(const RecordJson& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto e = read_text_field(v, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

FieldProblem read_bool_field(const RecordJson& v, bool& out) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

FieldProblem read_u64_field(const RecordJson& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return std::nullopt;
    }
    if (v.is_number_integer()) return fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>());
    return wrong_type(v, "u64");
}

FieldProblem read_texts_field(const RecordJson& v, std::vector<std::string>& out) {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    out.clear();
    for (const auto& item : v) {
        std::string s;
        if (auto e = read_text_field(item, s)) return e;
        out.push_back(std::move(s));
    }
    return std::nullopt;
}

FieldProblem read_object_field(const RecordJson& v, RecordJson& out) {
    if (!v.is_object()) return wrong_type(v, "a map");
    out = v;
    return std::nullopt;
}

}  // namespace velorn::core::ext
