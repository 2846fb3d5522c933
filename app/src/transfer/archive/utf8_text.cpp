#include "app/src/transfer/archive/utf8_text.hpp"

#include "core/src/base/utf8.hpp"

namespace velorn::app::transfer::archive {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = 1;
        if (utf8_scalar_at(bytes, i, n) == k_not_scalar) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace velorn::app::transfer::archive
