#include "app/src/transfer/common/record_args.hpp"

#include <fmt/format.h>

namespace velorn::app::transfer::common {

std::expected<PairList, std::string> PairList::from_arg(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(lib::type_mismatch_text(v, "an array of [name, value] pairs"));
    PairList out;
    for (const auto& e : v) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
            return std::unexpected(lib::type_mismatch_text(e, "a [name, value] pair of strings"));
        }
        out.pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return out;
}

const nlohmann::json* RecordReader::find(const char* key, bool required) {
    if (m_error) return nullptr;
    auto it = m_object.find(key);
    if (it == m_object.end()) {
        if (required) m_error = fmt::format("missing field `{}`", key);
        return nullptr;
    }
    return &*it;
}

template <class T>
std::optional<T> RecordReader::read(const char* key, bool required) {
    const nlohmann::json* v = find(key, required);
    if (!v || (!required && v->is_null())) return std::nullopt;
    auto value = lib::ArgReader<T>::read(*v);
    if (!value) {
        m_error = fmt::format("`{}`: {}", key, value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

std::string RecordReader::text(const char* key) { return read<std::string>(key, true).value_or(std::string{}); }
std::optional<std::string> RecordReader::opt_text(const char* key) { return read<std::string>(key, false); }
std::optional<std::uint64_t> RecordReader::opt_u64(const char* key) { return read<std::uint64_t>(key, false); }
std::optional<std::int64_t> RecordReader::opt_i64(const char* key) { return read<std::int64_t>(key, false); }

HeaderPairs RecordReader::pairs(const char* key) {
    const nlohmann::json* v = find(key, false);
    if (!v) return {};
    auto list = PairList::from_arg(*v);
    if (!list) {
        m_error = fmt::format("`{}`: {}", key, list.error());
        return {};
    }
    return std::move(list->pairs);
}

std::optional<nlohmann::json> RecordReader::any(const char* key) {
    const nlohmann::json* v = find(key, false);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

}  // namespace velorn::app::transfer::common
