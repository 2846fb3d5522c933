#include "app/src/lib/pip_window.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/main_window.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::lib {
namespace {

using nlohmann::json;

CommandResult pip_media_open(CommandContext& ctx, const std::optional<std::string>& title,
                             const std::optional<PipOpts>& opts) {
    if (!ctx.from_main()) return fail(Error::message("forbidden"));
    const std::string window_title = pip_chosen_title(title.value_or("")) + " · PiP";
    const PipOpts o = opts.value_or(PipOpts{});
    const bool on_top = o.always_on_top.value_or(true);
    auto& w = ctx.app().windows();
    if (w.has_window(k_pip_label)) {
        (void)w.set_window_title(k_pip_label, window_title);
        (void)w.set_always_on_top(k_pip_label, on_top);
        (void)w.show_window(k_pip_label);
        (void)w.focus_window(k_pip_label);
        return ReplyJson(k_pip_label);
    }
    shell::WindowSpec spec;
    spec.label = k_pip_label;
    spec.title = window_title;
    spec.url = app_url("pip-media");
    pip_place(o, 480, 300, spec);
    spec.decorations = false;
    spec.transparent = true;
    spec.resizable = true;
    spec.visible = true;
    spec.always_on_top = on_top;
    if (auto made = w.open_window(spec); !made) return fail(Error::message(made.error()));
    if (on_top) (void)w.set_always_on_top(k_pip_label, true);
    return ReplyJson(k_pip_label);
}

CommandResult pip_media_control(CommandContext& ctx, const std::string& action,
                                const std::optional<bool>& on) {
    if (!ctx.from_main() && ctx.window_label() != k_pip_label) return fail(Error::message("forbidden"));
    auto& w = ctx.app().windows();
    if (!w.has_window(k_pip_label)) return Reply();
    if (action == "close") {
        if (auto closed = w.close_window(k_pip_label); !closed) return fail(Error::message(closed.error()));
        return Reply();
    }
    if (action == "alwaysOnTop") {
        (void)w.set_always_on_top(k_pip_label, on.value_or(true));
        return Reply();
    }
    return fail(Error::message("bad_request"));
}

template <class T>
std::optional<std::string> take(const json& obj, const char* key, std::optional<T>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    auto v = ArgReader<T>::read(*it);
    if (!v) return std::string(key) + ": " + v.error();
    out = std::move(*v);
    return std::nullopt;
}

}  // namespace

std::expected<PipOpts, std::string> PipOpts::from_arg(const json& value) {
    if (!value.is_object()) return std::unexpected(type_mismatch_text(value, "an options object"));
    PipOpts o;
    for (auto err : {take(value, "title", o.title), take(value, "x", o.x), take(value, "y", o.y),
                     take(value, "width", o.width), take(value, "height", o.height),
                     take(value, "page", o.page), take(value, "alwaysOnTop", o.always_on_top)}) {
        if (err) return std::unexpected(*err);
    }
    return o;
}

namespace {

int pip_clamped(std::optional<double> v, double fallback, double lo, double hi) {
    return static_cast<int>(std::clamp(v && std::isfinite(*v) ? *v : fallback, lo, hi));
}

}  // namespace

std::pair<int, int> pip_size(std::optional<double> width, std::optional<double> height, int default_width,
                             int default_height) {
    return {pip_clamped(width, default_width, 200, 1600), pip_clamped(height, default_height, 120, 1200)};
}

void pip_place(const PipOpts& o, int default_width, int default_height, shell::WindowSpec& spec) {
    std::tie(spec.width, spec.height) = pip_size(o.width, o.height, default_width, default_height);
    spec.min_width = 200;
    spec.min_height = 120;
    // X keeps window positions in 16 bits; a larger value would not even fit an int.
    if (o.x && o.y && std::isfinite(*o.x) && std::isfinite(*o.y)) {
        spec.x = pip_clamped(o.x, 0, -32768, 32767);
        spec.y = pip_clamped(o.y, 0, -32768, 32767);
    }
}

std::string pip_chosen_title(const std::string& title, std::string_view fallback) {
    constexpr std::size_t k_title_chars = 80;
    const bool blank = title.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    return dialog_text_cut(blank || char_count(title) > k_title_chars ? std::string_view(fallback) : title,
                           k_title_chars);
}

void register_pip_commands(CommandTable& t) {
    add_sync(t, "pip_media_open", pip_media_open, arg<std::optional<std::string>>("title"),
             arg<std::optional<PipOpts>>("opts"));
    add_sync(t, "pip_media_control", pip_media_control, arg<std::string>("action"),
             arg<std::optional<bool>>("on"));
    add_sync(t, "pip_on_top_support", [](CommandContext&) -> CommandResult { return ReplyJson("native"); });
}

}  // namespace velorn::app::lib
