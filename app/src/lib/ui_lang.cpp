#include "app/src/lib/ui_lang.hpp"

#include <atomic>

namespace velorn::app::lib {
namespace {
std::atomic<bool> g_english{false};
}

bool ui_english() { return g_english.load(std::memory_order_relaxed); }

void set_ui_lang(std::string_view lang) {
    const bool turkish =
        lang.size() >= 2 && (lang[0] == 't' || lang[0] == 'T') && (lang[1] == 'r' || lang[1] == 'R');
    g_english.store(!turkish, std::memory_order_relaxed);
}

}  // namespace velorn::app::lib
