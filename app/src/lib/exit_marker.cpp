#include "app/src/lib/exit_marker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>
#include <vector>

#include "core/src/fs/state_file.hpp"

namespace velorn::app::lib {
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Splits at white space: ASCII white space, and the Unicode spaces written in UTF-8 (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0, start = 0;
    auto white_len = [&](std::size_t at) -> std::size_t {
        const auto c = static_cast<unsigned char>(text[at]);
        if (is_space(c)) return 1;
        auto byte = [&](std::size_t k) {
            return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
        };
        if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
        if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
        if (c == 0xE2 && byte(1) == 0x80 &&
            ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
            return 3;
        }
        if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
        if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
        return 0;
    };
    while (i < text.size()) {
        const std::size_t w = white_len(i);
        if (w) {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            i += w;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

constexpr std::uint64_t k_exit_marker_max_bytes = 4096;

std::uint64_t wall_ms(const Clock& clock) {
    const auto ms = clock.unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<ExitMarker> parse_exit_marker(std::string_view text) {
    const auto pieces = split_white(text);
    if (pieces.size() < 2) return std::nullopt;
    auto pid = parse_unsigned<std::uint32_t>(pieces[0]);
    auto ms = parse_unsigned<std::uint64_t>(pieces[1]);
    if (!pid || !ms) return std::nullopt;
    return ExitMarker{*pid, *ms};
}

void write_exit_marker(const std::filesystem::path& runtime_dir, const Clock& clock) {
    std::error_code ec;
    std::filesystem::create_directories(runtime_dir, ec);
    const std::string text = fmt::format("{} {}", static_cast<std::uint32_t>(::getpid()), wall_ms(clock));
    const auto path = runtime_dir / k_exit_marker_name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A process that ended but was not yet collected is a zombie: gone for our purpose.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::string ExitWait::line() const {
    return fmt::format("[velorn] önceki örnek ({}) kapanıyordu: {} ms beklendi, {}", pid, waited_ms,
                       gone ? "bitti" : "hâlâ çalışıyor");
}

ExitWait wait_for_previous_instance(const std::filesystem::path& runtime_dir, const Clock& clock,
                                    const ExitWaitOptions& options) {
    ExitWait result;
    const auto path = runtime_dir / k_exit_marker_name;
    // "PID MS" is some two dozen bytes: a longer file is no marker of ours
    auto text = core::fs::read_file(path, {.max_bytes = k_exit_marker_max_bytes});
    if (!text) return result;
    auto marker = parse_exit_marker(*text);
    if (!marker) return result;
    const std::uint64_t now = wall_ms(clock);
    const auto oldest = static_cast<std::uint64_t>(options.oldest_marker.count());
    if (marker->pid == 0 || marker->pid == static_cast<std::uint32_t>(::getpid()) || marker->unix_ms > now ||
        now - marker->unix_ms > oldest || !options.alive(marker->pid)) {
        return result;
    }
    auto sleep =
        options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto start = clock.now();
    while (options.alive(marker->pid)) {
        const auto now_mono = clock.now();
        const auto elapsed =
            now_mono < start ? std::chrono::steady_clock::duration::zero() : now_mono - start;
        if (elapsed >= options.limit) break;
        sleep(options.poll);
    }
    result.waited = true;
    result.pid = marker->pid;
    result.gone = !options.alive(marker->pid);
    const auto waited = clock.now() - start;
    result.waited_ms = waited.count() < 0
                           ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    if (result.gone) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return result;
}

}  // namespace velorn::app::lib
