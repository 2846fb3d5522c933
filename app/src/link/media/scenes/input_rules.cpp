#include "app/src/link/media/scenes/input_rules.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::link::media::scenes {
namespace {

namespace ev = view::ev;
using Kind = PointerResult::Kind;

PointerResult mapped(std::size_t position, std::uint16_t x, std::uint16_t y) {
    PointerResult r;
    r.kind = Kind::Mapped;
    r.abs.screen = static_cast<std::uint8_t>(std::min<std::size_t>(position, 255));
    r.abs.x = x;
    r.abs.y = y;
    return r;
}

// A fraction of a monitor as 0..65535; above 1 is the far edge.
std::uint16_t scene_unit(double f) {
    if (f > 1) return 65535;
    const double v = std::round(std::max(0.0, f) * 65535.0);
    return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}

std::optional<std::size_t> position_of(const std::vector<std::string>& tracks, const std::string& id) {
    auto at = std::ranges::find(tracks, id);
    if (at == tracks.end()) return std::nullopt;
    return static_cast<std::size_t>(at - tracks.begin()) + 1;
}

const RemoteMonitorRec* remote_of(const SceneMapContext& ctx, const std::string& id) {
    auto at = std::ranges::find(ctx.remotes, id, &RemoteMonitorRec::id);
    return at == ctx.remotes.end() ? nullptr : &*at;
}

bool contains(double x, double y, double w, double h, double px, double py) {
    return px >= x && px < x + w && py >= y && py < y + h;
}

double scale_of(double W, double H, double w, double h) {
    const double s = std::min(W / w, H / h);
    return std::isnan(s) ? W / w : s;
}

struct Picture {
    double x, y, w, h;
};

Picture letterbox(const LocalRect& r, double w, double h) {
    const double s = scale_of(r.w, r.h, w, h);
    return {r.x + (r.w - s * w) / 2, r.y + (r.h - s * h) / 2, s * w, s * h};
}

bool is_pointer(const InputEv& e) { return std::holds_alternative<ev::Abs>(e) || std::holds_alternative<ev::Win>(e); }

bool is_ordinary(const InputEv& e) {
    return std::holds_alternative<ev::Key>(e) || std::holds_alternative<ev::Rel>(e) ||
           std::holds_alternative<ev::Button>(e) || std::holds_alternative<ev::Wheel>(e) ||
           std::holds_alternative<ev::Mods>(e);
}

}  // namespace

PointerResult scene_pointer_to_remote(const SceneMapContext& ctx, const std::string& remote, const LocalRect& rect,
                                      double px, double py) {
    Picture pic{rect.x, rect.y, rect.w, rect.h};
    if (const auto* rec = remote_of(ctx, remote); rec && rec->w != 0 && rec->h != 0) pic = letterbox(rect, rec->w, rec->h);
    if (ctx.tracks.empty()) return {};
    const double fx = (px - pic.x) / std::max(pic.w - 1, 1.0);
    const double fy = (py - pic.y) / std::max(pic.h - 1, 1.0);
    const auto k = position_of(ctx.tracks, remote);
    if (!k) return {};
    return mapped(*k, scene_unit(fx), scene_unit(fy));
}

PointerResult scene_pointer_translate(const SceneMapContext& ctx, const InputEv& event) {
    if (const auto* abs = std::get_if<ev::Abs>(&event)) {
        const auto k = position_of(ctx.tracks, ctx.own.remote_monitor_id);
        if (!k) return {};
        return mapped(*k, abs->x, abs->y);
    }
    const auto* win = std::get_if<ev::Win>(&event);
    if (!win) return {};
    if (!std::isfinite(win->x) || !std::isfinite(win->y)) return {};
    auto own = std::ranges::find(ctx.locals, ctx.own.local_monitor_id, &LocalRect::id);
    if (own == ctx.locals.end()) return {};
    const double px = own->x + static_cast<double>(win->x) * own->w;
    const double py = own->y + static_cast<double>(win->y) * own->h;
    for (const auto& m : ctx.locals) {
        if (!contains(m.x, m.y, m.w, m.h, px, py)) continue;
        if (m.id == own->id) return scene_pointer_to_remote(ctx, ctx.own.remote_monitor_id, m, px, py);
        auto other = std::ranges::find(ctx.assigns, m.id, &Assign::local_monitor_id);
        if (other != ctx.assigns.end() && other->device_id == ctx.own.device_id) {
            return scene_pointer_to_remote(ctx, other->remote_monitor_id, m, px, py);
        }
        PointerResult out;
        out.kind = Kind::Outside;
        return out;
    }
    // Beyond every local monitor: onto the remote desktop around the shown monitor.
    const auto* rec = remote_of(ctx, ctx.own.remote_monitor_id);
    if (rec && rec->x && rec->y && rec->w != 0 && rec->h != 0 && !ctx.tracks.empty()) {
        const auto pic = letterbox(*own, rec->w, rec->h);
        const double fx = (px - pic.x) / std::max(pic.w, 1.0);
        const double fy = (py - pic.y) / std::max(pic.h, 1.0);
        const double rx = *rec->x + fx * rec->w, ry = *rec->y + fy * rec->h;
        for (std::size_t k = 0; k < ctx.tracks.size(); ++k) {
            const auto* t = remote_of(ctx, ctx.tracks[k]);
            if (!t || !t->x || !t->y || t->w == 0 || t->h == 0) continue;
            if (!contains(*t->x, *t->y, t->w, t->h, rx, ry)) continue;
            return mapped(k + 1, scene_unit((rx - *t->x) / std::max(t->w - 1.0, 1.0)),
                          scene_unit((ry - *t->y) / std::max(t->h - 1.0, 1.0)));
        }
    }
    return scene_pointer_to_remote(ctx, ctx.own.remote_monitor_id, *own, px, py);
}

SceneInputOutcome scene_input_rules(SceneInputEntry& e, std::uint64_t& counter, const std::string& me,
                                    const SceneMapContext& ctx, const std::vector<InputEv>& events) {
    SceneInputOutcome out;
    auto schedule = [&](PendingRelease pending) {
        e.token = ++counter;
        e.pending = pending;
        out.scheduled = e.token;
    };
    for (const auto& event : events) {
        if (is_pointer(event)) {
            const auto r = scene_pointer_translate(ctx, event);
            if (r.kind == Kind::Unmappable) {
                ++out.dropped;
            } else if (r.kind == Kind::Outside) {
                if (e.entered) out.send.emplace_back(ev::Leave{});
                e.entered = false;
                e.owner.reset();
                e.pending = PendingRelease::None;
                e.outside = true;
            } else {
                if (e.pending == PendingRelease::Leave) e.pending = PendingRelease::None;
                if (!e.entered || e.outside) {
                    e.entered = true;
                    e.outside = false;
                }
                if (!e.owner) e.owner = me;
                out.send.emplace_back(r.abs);
            }
        } else if (std::holds_alternative<ev::Enter>(event)) {
            e.pending = PendingRelease::None;
            e.outside = false;
            e.owner = me;
            if (!e.entered) {
                e.entered = true;
                out.send.push_back(event);
            }
        } else if (std::holds_alternative<ev::Leave>(event)) {
            e.pending = PendingRelease::None;
            e.owner.reset();
            e.entered = false;
            e.outside = false;
            out.send.push_back(event);
        } else if (std::holds_alternative<ev::ReleaseAll>(event)) {
            out.send.push_back(event);
        } else if (std::holds_alternative<ev::Out>(event) || std::holds_alternative<ev::Blur>(event)) {
            const bool is_out = std::holds_alternative<ev::Out>(event);
            if (is_out && !e.entered && e.owner == me) {
                e.owner.reset();
            } else if (e.entered && (!e.owner || e.owner == me)) {
                if (is_out) {
                    schedule(PendingRelease::Leave);
                } else {
                    schedule(e.pending == PendingRelease::Leave ? PendingRelease::Leave : PendingRelease::ReleaseAll);
                }
            }
        } else if (is_ordinary(event)) {
            if (e.outside) continue;
            if (!e.entered) {
                e.entered = true;
                e.owner = me;
            }
            out.send.push_back(event);
        }
    }
    return out;
}

std::optional<InputEv> scene_input_release_due(SceneInputEntry& e, std::uint64_t token) {
    if (e.pending == PendingRelease::None || e.token != token) return std::nullopt;
    const auto pending = std::exchange(e.pending, PendingRelease::None);
    if (pending == PendingRelease::ReleaseAll) return InputEv{ev::ReleaseAll{}};
    e.owner.reset();
    if (!e.entered) return std::nullopt;
    e.entered = false;
    return InputEv{ev::Leave{}};
}

}  // namespace velorn::app::link::media::scenes
