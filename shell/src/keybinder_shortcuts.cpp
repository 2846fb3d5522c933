// Global shortcuts through keybinder: every call into it on the GTK thread, each binding with a
// handler record that lives until it is unbound.

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <gtk/gtk.h>
#include <keybinder.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "shell/include/global_shortcuts.hpp"

namespace velorn::shell {
namespace {

struct Binding {
    std::function<void()> pressed;
    std::string grabbed;  // the accelerator keybinder was given
};

// keybinder matches a press by the key's translated keyval, so a chord with Shift on a key whose
// shifted symbol differs (Shift+1 is "exclam" on most layouts) is bound under that symbol without
// <Shift>; keybinder grabs it with the Shift level itself. Letters stay as they are.
std::string keybinder_form(const std::string& accelerator, guint key, GdkModifierType mods) {
    if (!(mods & GDK_SHIFT_MASK)) return accelerator;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    std::string out = accelerator;
    if (keymap && gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &n) && n > 0) {
        guint shifted = 0;
        if (gdk_keymap_translate_keyboard_state(keymap, keys[0].keycode, GDK_SHIFT_MASK, keys[0].group, &shifted,
                                                nullptr, nullptr, nullptr) &&
            shifted != key && gdk_keyval_to_lower(shifted) != gdk_keyval_to_lower(key)) {
            gchar* name = gtk_accelerator_name(shifted, static_cast<GdkModifierType>(mods & ~GDK_SHIFT_MASK));
            if (name) out = name;
            g_free(name);
        }
    }
    g_free(keys);
    return out;
}

void keybinder_pressed(const char*, void* data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding && binding->pressed) binding->pressed();
}

class KeybinderShortcuts final : public GlobalShortcuts {
  public:
    explicit KeybinderShortcuts(MainThread& main) : m_main(main) {}

    ShellResult<> available() override {
        return on_gtk<ShellResult<>>([this]() -> ShellResult<> { return ensure(); });
    }

    ShellResult<> bind(const std::string& accelerator, std::function<void()> pressed) override {
        return on_gtk<ShellResult<>>([this, accelerator, pressed = std::move(pressed)]() mutable -> ShellResult<> {
            if (auto ready = ensure(); !ready) return ready;
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
            if (key == 0) return std::unexpected("the chord does not parse: " + accelerator);
            if (m_bindings.contains(accelerator)) return std::unexpected("already bound: " + accelerator);
            auto binding = std::make_unique<Binding>(Binding{std::move(pressed), keybinder_form(accelerator, key, mods)});
            if (!keybinder_bind(binding->grabbed.c_str(), keybinder_pressed, binding.get())) {
                return std::unexpected("the chord is held by another client: " + accelerator);
            }
            m_bindings.emplace(accelerator, std::move(binding));
            return {};
        });
    }

    void unbind(const std::string& accelerator) override {
        (void)on_gtk<ShellResult<>>([this, accelerator]() -> ShellResult<> {
            auto it = m_bindings.find(accelerator);
            if (it == m_bindings.end()) return {};
            keybinder_unbind(it->second->grabbed.c_str(), keybinder_pressed);
            m_bindings.erase(it);
            return {};
        });
    }

  private:
    // GTK thread.
    ShellResult<> ensure() {
        if (!m_checked) {
            m_checked = true;
#ifdef GDK_WINDOWING_X11
            GdkDisplay* display = gdk_display_get_default();
            m_x11 = display && GDK_IS_X11_DISPLAY(display);
#endif
            if (m_x11) keybinder_init();
        }
        if (!m_x11) return std::unexpected(std::string("Bu masaüstünde genel kısayol desteklenmiyor"));
        return {};
    }

    // Bounded from another thread, and failing at once from the exit on: the GTK thread then runs
    // the exit and may wait for the calling thread.
    template <class R>
    R on_gtk(std::function<R()> fn) {
        if (m_main.is_current()) return fn();
        auto answer = std::make_shared<std::optional<R>>();
        switch (m_main.run_waiting([fn = std::move(fn), answer] { answer->emplace(fn()); }, std::chrono::seconds(10))) {
            case Waited::answered: return std::move(**answer);
            case Waited::exiting: return R(std::unexpected(std::string("the shell is exiting")));
            case Waited::timed_out: break;
        }
        return R(std::unexpected(std::string("the shell's event loop does not answer")));
    }

    MainThread& m_main;
    // GTK thread only.
    bool m_checked = false;
    bool m_x11 = false;
    std::map<std::string, std::unique_ptr<Binding>> m_bindings;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> keybinder_global_shortcuts(MainThread& main) {
    return std::make_unique<KeybinderShortcuts>(main);
}

}  // namespace velorn::shell
