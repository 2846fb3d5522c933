#include "app/src/crash/time.hpp"

#include <time.h>

namespace velorn::app::crash {
namespace {

std::size_t put_padded(char* out, std::uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return static_cast<std::size_t>(n);
}

}  // namespace

std::size_t format_utc_millis_into(std::uint64_t unix_ms, char* out) {
    const std::uint64_t secs = unix_ms / 1000;
    const std::uint64_t millis = unix_ms % 1000;
    const std::uint64_t days = secs / 86400;
    const std::uint64_t tod = secs % 86400;
    // Days to a proleptic Gregorian date (the civil-from-days method, eras of 400 years).
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t year = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    std::size_t n = put_padded(out, year, 4);
    out[n++] = '-';
    n += put_padded(out + n, month, 2);
    out[n++] = '-';
    n += put_padded(out + n, day, 2);
    out[n++] = 'T';
    n += put_padded(out + n, tod / 3600, 2);
    out[n++] = ':';
    n += put_padded(out + n, tod % 3600 / 60, 2);
    out[n++] = ':';
    n += put_padded(out + n, tod % 60, 2);
    out[n++] = '.';
    n += put_padded(out + n, millis, 3);
    out[n++] = 'Z';
    return n;
}

std::string format_utc_millis(std::uint64_t unix_ms) {
    char buf[k_utc_text_max];
    return std::string(buf, format_utc_millis_into(unix_ms, buf));
}

std::uint64_t now_unix_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace velorn::app::crash
