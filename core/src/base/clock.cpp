#include "core/src/base/clock.hpp"

namespace velorn {

const SystemClock& SystemClock::instance() {
    static const SystemClock k_clock;
    return k_clock;
}

}  // namespace velorn
