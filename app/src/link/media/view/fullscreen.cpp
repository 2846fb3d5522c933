#include "app/src/link/media/view/fullscreen.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/kvm/session/screens.hpp"

namespace velorn::app::link::media::view {
namespace {

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

constexpr std::string_view k_main = "main";

struct SavedWindowState {
    std::mutex mutex;  // guards state
    std::optional<shell::WindowGeometry> state;
};

SavedWindowState& saved() {
    static SavedWindowState s;
    return s;
}

struct Resolved {
    std::string id;
    core::kvm::session::ScreenDto rect;
};

Reply answer(nlohmann::ordered_json rects = nlohmann::ordered_json::array()) {
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["rects"] = std::move(rects);
    return Reply(out);
}

// Stretching needs to place a window where it wants: a Wayland compositor does not let it.
// GTK picks Wayland when a compositor is there, unless told to use X11.
bool on_wayland() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    return wayland && *wayland && !(backend && std::string_view(backend).starts_with("x11"));
}

int saturate(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

awaitable<CommandResult> fullscreen(CommandContext& ctx, bool on, std::vector<std::string> ids) {
    if (!ctx.from_main()) co_return fail("forbidden");
    auto& windows = ctx.app().windows();
    if (!windows.has_window(std::string(k_main))) co_return fail("no_window");
    const std::string label(k_main);

    if (!on) {
        {
            std::lock_guard lock(saved().mutex);
            if (auto st = std::exchange(saved().state, std::nullopt)) {
                (void)windows.set_always_on_top(label, false);
                (void)windows.set_decorated(label, st->decorated);
                (void)windows.resize_window(label, st->width, st->height);
                (void)windows.move_window(label, st->x, st->y);
            }
        }
        (void)windows.set_fullscreen(label, false);
        co_return answer();
    }

    auto kvm = ctx.app().states().get<kvm::KvmShared>();
    auto resolved = std::make_shared<std::vector<Resolved>>();
    std::move_only_function<CommandResult()> job = [kvm, ids, resolved]() -> CommandResult {
        const auto local = kvm ? kvm->local_monitors() : std::vector<core::kvm::session::ScreenDto>{};
        for (const auto& id : ids) {
            auto it = std::ranges::find(local, id, &core::kvm::session::ScreenDto::id);
            if (it != local.end()) resolved->push_back({id, *it});
        }
        return Reply();
    };
    if (auto done = co_await lib::run_blocking(std::move(job)); !done) resolved->clear();

    if (resolved->empty()) {
        auto set = windows.set_fullscreen(label, true);
        if (!set) co_return fail(Error::message(set.error()));
        co_return answer();
    }
    if (resolved->size() == 1) {
        const auto& r = resolved->front().rect;
        (void)windows.set_fullscreen(label, false);
        (void)windows.move_window(label, saturate(std::int64_t{r.x} + 20), saturate(std::int64_t{r.y} + 20));
        auto set = windows.set_fullscreen(label, true);
        if (!set) co_return fail(Error::message(set.error()));
        co_return answer();
    }

    if (on_wayland()) co_return fail(Error::message("wayland: pencere birden çok ekrana yayılamaz"));
    std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (const auto& [id, r] : *resolved) {
        left = std::min<std::int64_t>(left, r.x);
        top = std::min<std::int64_t>(top, r.y);
        right = std::max<std::int64_t>(right, std::int64_t{r.x} + r.w);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{r.y} + r.h);
    }
    {
        std::lock_guard lock(saved().mutex);
        if (!saved().state) {
            auto g = windows.window_geometry(label);
            saved().state = g ? *g : shell::WindowGeometry{};
        }
    }
    (void)windows.set_fullscreen(label, false);
    if (auto r = windows.set_decorated(label, false); !r) co_return fail(Error::message(r.error()));
    if (auto r = windows.move_window(label, saturate(left), saturate(top)); !r) co_return fail(Error::message(r.error()));
    auto side = [](std::int64_t v) { return saturate(v < 2 ? 1 : v); };
    if (auto r = windows.resize_window(label, side(right - left), side(bottom - top)); !r) {
        co_return fail(Error::message(r.error()));
    }
    (void)windows.set_always_on_top(label, true);
    (void)windows.focus_window(label);
    double scale = 1.0;
    if (auto g = windows.window_geometry(label)) scale = std::max(0.1, g->scale);
    auto rects = nlohmann::ordered_json::array();
    for (const auto& [id, r] : *resolved) {
        nlohmann::ordered_json rect;
        rect["monitor"] = id;
        rect["x"] = static_cast<double>(r.x - left) / scale;
        rect["y"] = static_cast<double>(r.y - top) / scale;
        rect["w"] = static_cast<double>(r.w) / scale;
        rect["h"] = static_cast<double>(r.h) / scale;
        rects.push_back(std::move(rect));
    }
    co_return answer(std::move(rects));
}

}  // namespace

void register_fullscreen_command(lib::CommandTable& table) {
    lib::add_async(table, "link_view_fullscreen", fullscreen, arg<bool>("on"), arg<std::vector<std::string>>("localMonitors"));
}

}  // namespace velorn::app::link::media::view
