#include "core/src/base/clock.hpp"

namespace velorn {

const SystemClock& SystemClock::instance() {
    // Never destroyed: work left on a runtime that outlives main (the fallback runtime is never joined)
    // may still read the clock while the process exits.
    static const SystemClock* const k_clock = new SystemClock();
    return *k_clock;
}

}  // namespace velorn
