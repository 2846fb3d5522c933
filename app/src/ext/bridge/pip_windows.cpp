#include "app/src/ext/bridge/pip_windows.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/pip_window.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/net/url.hpp"

namespace velorn::app::ext {
namespace {

using lib::CommandContext;
using lib::CommandResult;

constexpr log::Target k_pip_log{"app_lib::ext::pip"};

// The extension each open window was made for, by label; the windows asked to close and not yet gone.
// Each window made gets a new serial: a label reopened is another window.
struct PipWindows {
    std::mutex mutex;
    std::map<std::string, std::string> by_label;
    std::map<std::string, std::uint64_t> serial;
    std::uint64_t next_serial = 0;
    std::set<std::string> closing;
    // The closes the user asked for that the windows' pages are asked about: the ask's number, and
    // whether the page said it shows its question.
    struct CloseAsk {
        std::uint64_t id;
        bool shown;
    };
    std::map<std::string, CloseAsk> asking;
    std::uint64_t next_ask = 0;
};
PipWindows& pip_windows() {
    static PipWindows w;
    return w;
}

// One close request per window: a second one before the window is gone would queue another close
// of a window being destroyed.
shell::ShellResult<> pip_request_close(lib::App& app, const std::string& label) {
    {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        if (!reg.closing.insert(label).second) return {};
    }
    auto closed = app.windows().close_window(label);
    if (!closed) {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        reg.closing.erase(label);
    }
    return closed;
}

CommandResult pip_open(CommandContext& ctx, const std::string& ext_id, const std::optional<lib::PipOpts>& given) {
    if (!ctx.from_main()) return fail(Error::message("forbidden"));
    const auto entry = ext_find_install(*ctx.app().states().get<ExtState>(), ext_id);
    if (!entry) return fail(Error::message("uzantı yok"));
    if (!ext_install_usable(*entry) || entry->copy_of)
        return fail(Error::message("uzantı çalışmıyor"));
    const lib::PipOpts o = given.value_or(lib::PipOpts{});
    std::string page;
    if (o.page && pip_page_id_ok(*o.page)) {
        page = *o.page;
    } else if (!entry->manifest->pages.empty()) {
        page = entry->manifest->pages.front().id;
    }
    const auto& pages = entry->manifest->pages;
    if (page.empty() || std::none_of(pages.begin(), pages.end(), [&](const auto& p) { return p.id == page; }))
        return fail(Error::message("sayfa yok"));
    const std::string label = ext_window_label(ext_id);
    const bool on_top = o.always_on_top.value_or(true);
    auto& w = ctx.app().windows();
    if (w.has_window(label)) {
        (void)w.set_always_on_top(label, on_top);
        (void)w.unminimize_window(label);
        (void)w.show_window(label);
        (void)w.focus_window(label);
        return lib::ReplyJson(label);
    }
    shell::WindowSpec spec;
    spec.label = label;
    spec.title = lib::pip_chosen_title(o.title.value_or(""), entry->manifest->name) + " · PiP";
    spec.url = lib::app_url("pip/" + core::net::percent_encode(ext_id) + "/" + page);
    lib::pip_place(o, 420, 260, spec);
    spec.resizable = true;
    spec.visible = true;
    spec.always_on_top = on_top;
    {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        reg.by_label[label] = ext_id;
        reg.serial[label] = ++reg.next_serial;
    }
    if (auto made = w.open_window(spec); !made) {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        reg.by_label.erase(label);
        reg.serial.erase(label);
        return fail(Error::message(made.error()));
    }
    if (on_top) (void)w.set_always_on_top(label, true);
    return lib::ReplyJson(label);
}

CommandResult pip_control(CommandContext& ctx, const std::string& ext_id, const std::string& action,
                          const std::optional<bool>& on, const std::optional<double>& width,
                          const std::optional<double>& height) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return fail(Error::message("forbidden"));
    const std::string label = ext_window_label(ext_id);
    auto& w = ctx.app().windows();
    if (!w.has_window(label)) {
        if (action == "close") return lib::ReplyJson(nullptr);
        return fail(Error::message("pip_closed"));
    }
    if (action == "size") {
        const double scale = w.scale_factor(label).value_or(1.0);
        const auto [lw, lh] = lib::pip_size(width, height, 420, 260);
        if (auto r = w.resize_window(label, static_cast<int>(std::lround(lw * scale)), static_cast<int>(std::lround(lh * scale)));
            !r)
            return fail(Error::message(r.error()));
        return lib::ReplyJson(nullptr);
    }
    if (action == "alwaysOnTop") {
        (void)w.set_always_on_top(label, on.value_or(true));
        return lib::ReplyJson(nullptr);
    }
    if (action == "close") {
        if (auto r = pip_request_close(ctx.app(), label); !r) return fail(Error::message(r.error()));
        return lib::ReplyJson(nullptr);
    }
    return fail(Error::message("bad_request"));
}

// The page's word on the close it was asked about: "asking" (its question is shown), "stay" or
// "close". A word on another ask than the open one changes nothing.
CommandResult pip_close_reply(CommandContext& ctx, const std::string& ext_id, std::uint64_t ask_id,
                              const std::string& answer) {
    const std::string label = ext_window_label(ext_id);
    if (ctx.window_label() != label) return fail(Error::message("forbidden"));
    if (answer != "asking" && answer != "stay" && answer != "close") return fail(Error::message("bad_request"));
    {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        auto it = reg.asking.find(label);
        if (it == reg.asking.end() || it->second.id != ask_id) return lib::ReplyJson(false);
        if (answer == "asking") {
            it->second.shown = true;
            return lib::ReplyJson(true);
        }
        reg.asking.erase(it);
    }
    if (answer == "close") (void)pip_request_close(ctx.app(), label);
    return lib::ReplyJson(true);
}

// Whether a frame of the window has announced its page: only such a frame can have unsaved changes,
// and a window whose scripts have not run yet would never hear the question.
bool pip_page_announced(lib::App& app, const std::string& label) {
    auto state = app.states().get<ExtState>();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return std::any_of(state->frames.begin(), state->frames.end(),
                       [&](const auto& f) { return f.second.window == label && f.second.announced; });
}

}  // namespace

bool ext_pip_close_requested(lib::App& app, const std::string& label) {
    constexpr auto k_page_answer_wait = std::chrono::seconds(2);
    std::uint64_t ask_id = 0;
    // Read before the windows' lock: the two locks are never held together.
    const bool announced = pip_page_announced(app, label);
    {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        // A close of the application's own (the page's, a registry change) goes on; so does the user's
        // second close while the page asks: no page keeps its window against the user.
        if (reg.closing.contains(label) || !reg.by_label.contains(label)) return false;
        if (reg.asking.erase(label)) return false;
        // A page not yet announced has nothing unsaved to ask about: the window closes at once.
        if (!announced) return false;
        ask_id = ++reg.next_ask;
        reg.asking[label] = {ask_id, false};
    }
    app.emit_windows(shell::EventTarget::label(label), "ext:pip-close-asked", nlohmann::ordered_json{{"askId", ask_id}});
    // A page that neither answers nor says it is asking within the wait (hung, still loading) does not
    // hold the window.
    auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime().io(), k_page_answer_wait);
    lib::App* a = &app;
    timer->async_wait([a, label, ask_id, timer](const boost::system::error_code& ec) {
        if (ec) return;
        {
            auto& reg = pip_windows();
            std::lock_guard lock(reg.mutex);
            auto it = reg.asking.find(label);
            if (it == reg.asking.end() || it->second.id != ask_id || it->second.shown) return;
            reg.asking.erase(it);
        }
        k_pip_log.info("pip: {} sayfası kapatma sorusuna yanıt vermedi, pencere kapatılıyor", label);
        (void)pip_request_close(*a, label);
    });
    return true;
}

bool pip_page_id_ok(const std::string& page) {
    return !page.empty() && page.size() <= 30 && std::all_of(page.begin(), page.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void ext_pip_window_destroyed(lib::App& app, const std::string& label) {
    std::optional<std::string> ext_id;
    {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        reg.closing.erase(label);
        reg.asking.erase(label);
        if (auto it = reg.by_label.find(label); it != reg.by_label.end()) {
            ext_id = it->second;
            reg.by_label.erase(it);
        }
        reg.serial.erase(label);
    }
    // A window made another way names the extension by its label.
    if (!ext_id && label.size() > 4) ext_id = label.substr(4);
    if (ext_id) app.emit_all("ext:pip-closed", nlohmann::ordered_json(*ext_id));
}

namespace {

// The labels (with their window's serial) whose extension no longer runs.
std::map<std::string, std::uint64_t> pip_unusable(ExtState& state) {
    std::map<std::string, std::string> open;
    std::map<std::string, std::uint64_t> serials;
    {
        auto& reg = pip_windows();
        std::lock_guard lock(reg.mutex);
        open = reg.by_label;
        serials = reg.serial;
    }
    std::map<std::string, std::uint64_t> gone;
    for (const auto& [label, ext_id] : open) {
        const auto entry = ext_find_install(state, ext_id);
        if (entry && ext_install_usable(*entry) && !entry->copy_of) continue;
        gone[label] = serials[label];
    }
    return gone;
}

}  // namespace

void ext_pip_close_unusable(lib::App& app) {
    auto state = app.states().get<ExtState>();
    if (!state) return;
    auto gone = pip_unusable(*state);
    if (gone.empty()) return;
    // Posted, not waited for: a host thread that ends runs this, and the GTK thread may be waiting for
    // that host. Its page keeps running until the window goes; the destroy hook tells the pages. By
    // the time it runs, the extension may run again and its window be another one: looked at again.
    app.main_thread().post([&app, gone = std::move(gone)] {
        auto ext = app.states().get<ExtState>();
        if (!ext) return;
        const auto now = pip_unusable(*ext);
        for (const auto& [label, serial] : gone) {
            if (auto it = now.find(label); it != now.end() && it->second == serial) (void)pip_request_close(app, label);
        }
    });
}

void register_ext_pip_commands(lib::CommandTable& t) {
    lib::add_sync(t, "ext_pip_open", pip_open, lib::arg<std::string>("extId"), lib::arg<std::optional<lib::PipOpts>>("opts"));
    lib::add_sync(t, "ext_pip_control", pip_control, lib::arg<std::string>("extId"), lib::arg<std::string>("action"),
                  lib::arg<std::optional<bool>>("on"), lib::arg<std::optional<double>>("width"),
                  lib::arg<std::optional<double>>("height"));
    lib::add_sync(t, "ext_pip_close_reply", pip_close_reply, lib::arg<std::string>("extId"),
                  lib::arg<std::uint64_t>("askId"), lib::arg<std::string>("answer"));
}

}  // namespace velorn::app::ext
