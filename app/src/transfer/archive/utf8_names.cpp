#include "app/src/transfer/archive/utf8_names.hpp"

#include <locale.h>

namespace velorn::app::transfer::archive {
namespace {

// The process's UTF-8 locale, made once and kept to the end; none when the system has none.
locale_t utf8_locale() {
    static const locale_t made = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return made;
}

}  // namespace

Utf8NameScope::Utf8NameScope() : m_previous(nullptr) {
    if (const locale_t l = utf8_locale()) m_previous = ::uselocale(l);
}

Utf8NameScope::~Utf8NameScope() {
    if (m_previous) ::uselocale(static_cast<locale_t>(m_previous));
}

}  // namespace velorn::app::transfer::archive
