#include "app/src/sync/record_args.hpp"

#include <limits>

#include "core/src/base/json_int.hpp"

namespace velorn::app::sync {
namespace {

template <class T, class F>
std::expected<T, std::string> read_list(const nlohmann::json& v, F reader) {
    auto read = reader(nlohmann::ordered_json(v));
    if (!read)
        return std::unexpected(read.error().detail.empty() ? read.error().text() : read.error().detail);
    return T{std::move(*read)};
}

}  // namespace

std::expected<RootsArg, std::string> RootsArg::from_arg(const nlohmann::json& v) {
    return read_list<RootsArg>(
        v, [](const nlohmann::ordered_json& j) { return core::sync::read_roots_list(j); });
}

std::expected<MirrorsArg, std::string> MirrorsArg::from_arg(const nlohmann::json& v) {
    return read_list<MirrorsArg>(
        v, [](const nlohmann::ordered_json& j) { return core::sync::read_mirrors_list(j); });
}

std::expected<ShareMirrorsArg, std::string> ShareMirrorsArg::from_arg(const nlohmann::json& v) {
    return read_list<ShareMirrorsArg>(
        v, [](const nlohmann::ordered_json& j) { return core::sync::read_share_mirrors_list(j); });
}

std::expected<ResetRootsArg, std::string> ResetRootsArg::from_arg(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected("invalid type: expected a sequence");
    ResetRootsArg out;
    for (const auto& item : v) {
        const nlohmann::json* id = nullptr;
        const nlohmann::json* rel = nullptr;
        if (item.is_object()) {
            auto i = item.find("deviceId");
            auto r = item.find("relPath");
            if (i == item.end()) return std::unexpected("missing field `deviceId`");
            if (r == item.end()) return std::unexpected("missing field `relPath`");
            id = &*i;
            rel = &*r;
        } else if (item.is_array()) {
            if (item.size() != 2) {
                return std::unexpected("invalid length " + std::to_string(item.size()) +
                                       ", expected struct ResetRoot with 2 elements");
            }
            id = &item[0];
            rel = &item[1];
        } else {
            return std::unexpected("invalid type: expected struct ResetRoot");
        }
        auto device = json_int64(*id);
        if (!device) return std::unexpected("invalid type: expected i64");
        if (!rel->is_string()) return std::unexpected("invalid type: expected a string");
        out.list.push_back({*device, rel->get<std::string>()});
    }
    return out;
}

}  // namespace velorn::app::sync
