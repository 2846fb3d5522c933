#include "app/src/link/media/view/input_events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace velorn::app::link::media::view {
namespace {

namespace km = core::kvm::input;
using Json = nlohmann::json;
using ReadError = std::unexpected<std::string>;

constexpr std::array<std::string_view, 12> k_tags = {"key", "abs", "rel", "button", "wheel", "mods",
                                                      "enter", "leave", "release_all", "win", "out", "blur"};

std::string what(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

ReadError invalid_type(const Json& v, std::string_view expected) {
    return ReadError(fmt::format("invalid type: {}, expected {}", what(v), expected));
}

// The fields of one variant, by name or position.
class Fields {
  public:
    Fields(const Json& v, std::string_view variant, std::size_t count) : m_v(v), m_variant(variant), m_count(count) {}

    template <class T>
    std::expected<T, std::string> integer(std::size_t pos, const char* name, std::int64_t lo, std::int64_t hi) {
        auto f = field(pos, name);
        if (!f) return std::unexpected(f.error());
        const Json& v = **f;
        if (!v.is_number_integer()) return invalid_type(v, fmt::format("{}", name));
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
            return ReadError(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name));
        }
        if (!v.is_number_unsigned() && (v.get<std::int64_t>() < lo || v.get<std::int64_t>() > hi)) {
            return ReadError(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name));
        }
        return static_cast<T>(v.get<std::int64_t>());
    }
    std::expected<bool, std::string> boolean(std::size_t pos, const char* name, bool optional = false) {
        if (optional && absent(pos, name)) return false;
        auto f = field(pos, name);
        if (!f) return std::unexpected(f.error());
        if (!(*f)->is_boolean()) return invalid_type(**f, "a boolean");
        return (*f)->get<bool>();
    }
    std::expected<float, std::string> real(std::size_t pos, const char* name) {
        auto f = field(pos, name);
        if (!f) return std::unexpected(f.error());
        if (!(*f)->is_number()) return invalid_type(**f, "f32");
        return static_cast<float>((*f)->get<double>());
    }
    // Array form: no elements past the variant's fields.
    std::expected<void, std::string> no_extra(std::size_t min) const {
        if (m_v.is_array() && m_v.size() - 1 > m_count) return ReadError(length_text(min));
        return {};
    }

  private:
    bool absent(std::size_t pos, const char* name) const {
        return m_v.is_array() ? m_v.size() <= pos + 1 : !m_v.contains(name);
    }
    std::string length_text(std::size_t) const {
        return fmt::format("invalid length {}, expected struct variant InputEv::{} with {} elements", m_v.size() - 1,
                           m_variant, m_count);
    }
    std::expected<const Json*, std::string> field(std::size_t pos, const char* name) const {
        if (m_v.is_array()) {
            if (m_v.size() <= pos + 1) return ReadError(length_text(pos));
            return &m_v[pos + 1];
        }
        auto it = m_v.find(name);
        if (it == m_v.end()) return ReadError(fmt::format("missing field `{}`", name));
        return &*it;
    }

    const Json& m_v;
    std::string_view m_variant;
    std::size_t m_count;
};

#define VIEW_READ(var, expr)                                 \
    auto var##_r = (expr);                                   \
    if (!var##_r) return std::unexpected(var##_r.error());   \
    auto var = *var##_r

std::expected<InputEv, std::string> read_variant(std::string_view tag, const Json& v) {
    using std::int32_t;
    constexpr std::int64_t i32_lo = INT32_MIN, i32_hi = INT32_MAX;
    if (tag == "key") {
        Fields f(v, "Key", 3);
        VIEW_READ(usage, f.integer<std::uint16_t>(0, "usage", 0, 65535));
        VIEW_READ(down, f.boolean(1, "down"));
        VIEW_READ(repeat, f.boolean(2, "repeat", true));
        if (auto x = f.no_extra(2); !x) return std::unexpected(x.error());
        return ev::Key{usage, down, repeat};
    }
    if (tag == "abs") {
        Fields f(v, "Abs", 3);
        VIEW_READ(screen, f.integer<std::uint8_t>(0, "screen", 0, 255));
        VIEW_READ(x, f.integer<std::uint16_t>(1, "x", 0, 65535));
        VIEW_READ(y, f.integer<std::uint16_t>(2, "y", 0, 65535));
        if (auto e = f.no_extra(3); !e) return std::unexpected(e.error());
        return ev::Abs{screen, x, y};
    }
    if (tag == "rel" || tag == "wheel") {
        Fields f(v, tag == "rel" ? "Rel" : "Wheel", 2);
        VIEW_READ(dx, f.integer<int32_t>(0, "dx", i32_lo, i32_hi));
        VIEW_READ(dy, f.integer<int32_t>(1, "dy", i32_lo, i32_hi));
        if (auto e = f.no_extra(2); !e) return std::unexpected(e.error());
        if (tag == "rel") return ev::Rel{dx, dy};
        return ev::Wheel{dx, dy};
    }
    if (tag == "button") {
        Fields f(v, "Button", 2);
        VIEW_READ(button, f.integer<std::uint8_t>(0, "button", 0, 255));
        VIEW_READ(down, f.boolean(1, "down"));
        if (auto e = f.no_extra(2); !e) return std::unexpected(e.error());
        return ev::Button{button, down};
    }
    if (tag == "mods" || tag == "enter") {
        Fields f(v, tag == "mods" ? "Mods" : "Enter", 2);
        VIEW_READ(mods, f.integer<std::uint8_t>(0, "mods", 0, 255));
        VIEW_READ(locks, f.integer<std::uint8_t>(1, "locks", 0, 255));
        if (auto e = f.no_extra(2); !e) return std::unexpected(e.error());
        if (tag == "mods") return ev::Mods{mods, locks};
        return ev::Enter{mods, locks};
    }
    if (tag == "win") {
        Fields f(v, "Win", 2);
        VIEW_READ(x, f.real(0, "x"));
        VIEW_READ(y, f.real(1, "y"));
        if (auto e = f.no_extra(2); !e) return std::unexpected(e.error());
        return ev::Win{x, y};
    }
    // Unit variants: in the array form the tag stands alone.
    if (v.is_array() && v.size() > 1) return ReadError(fmt::format("invalid length {}, expected 0 elements", v.size() - 1));
    if (tag == "leave") return ev::Leave{};
    if (tag == "release_all") return ev::ReleaseAll{};
    if (tag == "out") return ev::Out{};
    return ev::Blur{};
}

#undef VIEW_READ

constexpr std::int32_t clamp32(std::int32_t v, std::int32_t limit) { return std::clamp(v, -limit, limit); }

}  // namespace

std::expected<InputEv, std::string> input_ev_json_read(const nlohmann::json& value) {
    if (!value.is_object() && !value.is_array()) return invalid_type(value, "internally tagged enum InputEv");
    const Json* tag = nullptr;
    if (value.is_array()) {
        if (value.empty()) return ReadError("missing field `t`");
        tag = &value[0];
    } else {
        auto it = value.find("t");
        if (it == value.end()) return ReadError("missing field `t`");
        tag = &*it;
    }
    if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
    const auto& name = tag->get_ref<const std::string&>();
    if (std::ranges::find(k_tags, name) == k_tags.end()) {
        return ReadError(fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(k_tags, "`, `")));
    }
    return read_variant(name, value);
}

std::expected<std::vector<InputEv>, std::string> input_events_from_json(const nlohmann::json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<InputEv> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto e = input_ev_json_read(item);
        if (!e) return std::unexpected(e.error());
        out.push_back(*e);
    }
    return out;
}

ConvertedInput input_events_convert(const std::vector<InputEv>& events) {
    ConvertedInput out;
    auto& msgs = out.messages;
    for (const auto& e : events) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, ev::Key>) {
                    if (x.usage < 1 || x.usage > 231) return;
                    std::uint8_t flags = (x.down ? km::k_key_down : 0) | (x.repeat ? km::k_key_repeat : 0);
                    msgs.push_back(km::Key{7, x.usage, flags});
                } else if constexpr (std::is_same_v<T, ev::Abs>) {
                    msgs.push_back(km::Abs{x.screen, x.x, x.y});
                } else if constexpr (std::is_same_v<T, ev::Rel>) {
                    std::int32_t dx = clamp32(x.dx, 100'000), dy = clamp32(x.dy, 100'000);
                    while (dx != 0 || dy != 0) {
                        const auto sx = static_cast<std::int16_t>(std::clamp<std::int32_t>(dx, -32768, 32767));
                        const auto sy = static_cast<std::int16_t>(std::clamp<std::int32_t>(dy, -32768, 32767));
                        msgs.push_back(km::Rel{sx, sy});
                        dx -= sx;
                        dy -= sy;
                    }
                } else if constexpr (std::is_same_v<T, ev::Button>) {
                    if (x.button < 1 || x.button > 5) return;
                    msgs.push_back(km::Button{x.button, x.down});
                } else if constexpr (std::is_same_v<T, ev::Wheel>) {
                    msgs.push_back(km::Wheel{static_cast<std::int16_t>(clamp32(x.dx, 12'000)),
                                             static_cast<std::int16_t>(clamp32(x.dy, 12'000))});
                } else if constexpr (std::is_same_v<T, ev::Mods>) {
                    msgs.push_back(km::Mods{x.mods, x.locks});
                } else if constexpr (std::is_same_v<T, ev::Enter>) {
                    km::Enter enter;
                    enter.mods = x.mods;
                    enter.locks = x.locks;
                    msgs.push_back(enter);
                    out.pointer = PointerMove::Inside;
                } else if constexpr (std::is_same_v<T, ev::Leave> || std::is_same_v<T, ev::Out>) {
                    msgs.push_back(km::ReleaseAll{});
                    msgs.push_back(km::Leave{});
                    out.pointer = PointerMove::Outside;
                } else if constexpr (std::is_same_v<T, ev::ReleaseAll> || std::is_same_v<T, ev::Blur>) {
                    msgs.push_back(km::ReleaseAll{});
                }
            },
            e);
    }
    return out;
}

}  // namespace velorn::app::link::media::view
