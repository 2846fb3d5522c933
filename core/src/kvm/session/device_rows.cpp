#include "core/src/kvm/session/device_rows.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::kvm::session {
namespace {

using ojson = nlohmann::ordered_json;

std::optional<std::int32_t> int32_of(const nlohmann::json& v) {
    auto n = json_int64(v);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

// An object by its keys, or an array by position; nothing when the shape or a value is wrong.
template <std::size_t N, class Read>
bool read_fields(const nlohmann::json& v, const std::array<const char*, N>& keys, Read read) {
    if (v.is_array()) {
        if (v.size() > N) return false;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!read(i, v[i])) return false;
        return true;
    }
    if (!v.is_object()) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (auto it = v.find(keys[i]); it != v.end() && !read(i, *it)) return false;
    return true;
}

ojson caps_of(const nlohmann::json* v) {
    ojson caps = {{"control", false}, {"controllable", false}, {"platform", ""}, {"protoVer", 0}};
    if (!v) return caps;
    ojson read = caps;
    static constexpr std::array<const char*, 4> keys = {"control", "controllable", "platform", "protoVer"};
    const bool ok = read_fields(*v, keys, [&](std::size_t i, const nlohmann::json& x) {
        if (i < 2) {
            if (!x.is_boolean()) return false;
            read[keys[i]] = x.get<bool>();
        } else if (i == 2) {
            if (!x.is_string()) return false;
            read["platform"] = x.get<std::string>();
        } else {
            auto n = json_int64(x);
            if (!n || *n < 0 || *n > 0xFFFF'FFFFll) return false;
            read["protoVer"] = *n;
        }
        return true;
    });
    return ok ? read : caps;
}

ojson screens_of(const nlohmann::json* v) {
    ojson out = ojson::array();
    if (!v || !v->is_array()) return out;
    static constexpr std::array<const char*, 6> keys = {"id", "w", "h", "x", "y", "scalePct"};
    for (const auto& s : *v) {
        ojson screen = {{"id", nullptr}, {"w", 0}, {"h", 0}, {"x", 0}, {"y", 0}, {"scalePct", 0}};
        const bool ok = read_fields(s, keys, [&](std::size_t i, const nlohmann::json& x) {
            if (i == 0) {
                auto id = parse_ordered_json(x.dump());
                if (id) screen["id"] = std::move(*id);
                return id.has_value();
            }
            auto n = int32_of(x);
            if (!n) return false;
            screen[keys[i]] = *n;
            return true;
        });
        if (!ok) return ojson::array();
        out.push_back(std::move(screen));
    }
    return out;
}

const nlohmann::json* member(const nlohmann::json& e, const char* key) {
    auto it = e.find(key);
    return it == e.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> kvm_device_row(const nlohmann::json& e, const DeviceRowJudge& judge) {
    if (!e.is_object()) return std::nullopt;
    const auto* id_value = member(e, "deviceId");
    const auto id = id_value ? json_int64(*id_value) : std::nullopt;
    if (!id) return std::nullopt;
    const auto* pk = member(e, "publicKey");
    std::optional<ctx::Key32> key;
    if (pk && pk->is_string())
        if (auto parsed = grants::parse_peer_pubkey(pk->get<std::string>())) key = *parsed;
    const ojson caps = caps_of(member(e, "caps"));
    const auto* name_value = member(e, "name");
    const std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "";
    const bool is_this = *id == judge.self_id;
    std::optional<KeyState> pinned;
    if (!is_this && key && judge.pin_check) pinned = judge.pin_check(*id, name, *key);
    const auto* platform_value = member(e, "platform");
    const auto* online_value = member(e, "online");
    const auto* layout_value = member(e, "hasLayout");

    ojson row = ojson::object();
    row["deviceId"] = *id;
    row["name"] = name;
    row["platform"] = platform_value && platform_value->is_string() ? platform_value->get<std::string>()
                                                                     : caps["platform"].get<std::string>();
    row["online"] = online_value && online_value->is_boolean() && online_value->get<bool>();
    row["caps"] = caps;
    row["screens"] = screens_of(member(e, "screens"));
    row["isThis"] = is_this;
    row["pinned"] = pinned.has_value();
    row["keyChanged"] = pinned == KeyState::Different;
    row["inputGranted"] = !is_this && judge.input_granted && judge.input_granted(*id);
    row["fingerprint"] = key ? grants::kvm_key_fingerprint(*key) : "";
    if (layout_value && layout_value->is_boolean()) row["hasLayout"] = layout_value->get<bool>();
    return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velorn::core::kvm::session
