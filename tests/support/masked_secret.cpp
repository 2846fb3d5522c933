#include "tests/support/masked_secret.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "platform/include/bound_at_load.hpp"
#include "tests/support/memory_map.hpp"

namespace velorn::test {
namespace {

// A process that looks for copies of a secret in its memory runs as the application does, with every
// library call bound at load: the resolver of a call bound on its first use would save the vector
// registers of the thread that just handled the secret on its stack, a copy the code under test does
// not make in the application.
[[maybe_unused]] const bool k_bound_at_load = [] {
    std::string line;
    if (const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buf[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(got));
        ::close(fd);
    }
    std::vector<char*> argv;
    for (std::size_t at = 0; at < line.size();) {
        argv.push_back(line.data() + at);
        const std::size_t end = line.find('\0', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    argv.push_back(nullptr);
    platform::start_bound_at_load(argv.data());
    return true;
}();

}  // namespace

MaskedSecret::MaskedSecret(std::size_t size) : m_masked(size), m_mask(size) {
    std::random_device rd;
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < size; ++i) {
        // High mask bits: neither array can look like the secret itself.
        m_mask[i] = static_cast<unsigned char>(0x80 | (rd() & 0x7F));
        m_masked[i] = static_cast<unsigned char>(alphabet[rd() % 36] ^ m_mask[i]);
    }
}

MaskedSecret::MaskedSecret(std::string_view text) : m_masked(text.size()), m_mask(text.size()) {
    // The caller has just handled the secret, which can still sit in vector registers: nothing here may
    // call into a library lazily bound (std::random_device's first use goes through libstdc++'s own
    // table, whose resolver saves those registers on the stack, where the scan would find them).
    // getrandom is bound at load (the executables link with -z now) and enters the kernel directly.
    std::size_t filled = 0;
    while (filled < m_mask.size()) {
        const ssize_t got = ::getrandom(m_mask.data() + filled, m_mask.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        m_mask[i] = static_cast<unsigned char>(0x80 | (m_mask[i] & 0x7F));
        m_masked[i] = static_cast<unsigned char>(text[i] ^ m_mask[i]);
    }
}

std::string MaskedSecret::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size(); ++i) {
        const unsigned b = m_masked[i] ^ m_mask[i];
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string MaskedSecret::around(std::string_view before, std::string_view after) const {
    std::string out;
    out.reserve(before.size() + size() + after.size());
    out.append(before);
    for (std::size_t i = 0; i < size(); ++i) out.push_back(static_cast<char>(m_masked[i] ^ m_mask[i]));
    out.append(after);
    return out;
}

namespace {

// The whole of /proc/self/maps, read into a mapping of its own and ended by a NUL: the scan reads it
// without the heap, where a block it allocated could take the place of a freed one that holds a copy.
class MapsText {
  public:
    static std::optional<MapsText> read() {
        for (std::size_t bytes = std::size_t{1} << 20; bytes <= (std::size_t{1} << 30); bytes *= 2) {
            MapsText t(bytes);
            if (!t.m_map) return std::nullopt;
            const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::nullopt;
            std::size_t used = 0;
            ssize_t got = 0;
            while (used < bytes - 1 && (got = ::read(fd, t.m_map + used, bytes - 1 - used)) > 0)
                used += static_cast<std::size_t>(got);
            ::close(fd);
            if (got < 0) return std::nullopt;
            if (used < bytes - 1) {
                t.m_used = used;
                return t;
            }
        }
        return std::nullopt;
    }
    MapsText(MapsText&& o) noexcept
        : m_map(std::exchange(o.m_map, nullptr)), m_bytes(o.m_bytes), m_used(o.m_used) {}
    MapsText(const MapsText&) = delete;
    MapsText& operator=(const MapsText&) = delete;
    MapsText& operator=(MapsText&&) = delete;
    ~MapsText() {
        if (m_map) ::munmap(m_map, m_bytes);
    }

    char* begin() { return m_map; }
    char* end() { return m_map + m_used; }  // the NUL after the text

  private:
    explicit MapsText(std::size_t bytes) : m_bytes(bytes) {
        void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map != MAP_FAILED) m_map = static_cast<char*>(map);
    }

    char* m_map = nullptr;  // zeros past m_used
    std::size_t m_bytes = 0;
    std::size_t m_used = 0;
};

}  // namespace

SecretCopies SecretCopies::not_scanned(std::string why) {
    SecretCopies c;
    c.m_why_not = std::move(why);
    return c;
}

std::ostream& operator<<(std::ostream& out, const SecretCopies& c) {
    if (!c.scanned()) return out << "no scan: " << c.m_why_not;
    out << c.size() << (c.size() == 1 ? " copy" : " copies");
    for (const std::string& place : c.m_places) out << "\n  at " << place;
    return out;
}

SecretCopies MaskedSecret::copies_in_memory() const { return copies_from(0); }

SecretCopies MaskedSecret::freed_copies_in_memory() const {
    if (size() <= 32) return SecretCopies::not_scanned("a secret of 32 bytes or less has no tail to look for");
    return copies_from(16);
}

SecretCopies MaskedSecret::copies_from(std::size_t offset) const {
    const std::size_t k_size = size() - offset;
    const unsigned char* masked = m_masked.data() + offset;
    const unsigned char* mask = m_mask.data() + offset;
    const std::size_t chunk = 1 << 20;
    // The addresses of the copies found are kept in the scan's own mapping, after the read buffer: the
    // scan allocates nothing on the heap until it is done, where a new block could take the place of a
    // freed one that holds a copy.
    constexpr std::size_t k_places = 4096;
    const std::size_t places_at = (chunk + k_size + 7) / 8 * 8;
    const std::size_t mapped = places_at + k_places * sizeof(std::uintptr_t);
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return SecretCopies::not_scanned("no memory for the scan's buffer");
    auto* buf = static_cast<unsigned char*>(raw);
    auto* places = reinterpret_cast<std::uintptr_t*>(buf + places_at);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ::munmap(raw, mapped);
        return SecretCopies::not_scanned("/proc/self/mem could not be opened");
    }
    auto maps = MapsText::read();
    if (!maps) {
        ::close(mem);
        ::munmap(raw, mapped);
        return SecretCopies::not_scanned("/proc/self/maps could not be read");
    }
    std::size_t found = 0;
    for (char *line = maps->begin(), *next = nullptr; line < maps->end(); line = next) {
        char* eol = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(maps->end() - line)));
        if (!eol) eol = maps->end();
        *eol = '\0';
        next = eol + 1;
        const std::string_view text(line, static_cast<std::size_t>(eol - line));
        std::uintptr_t start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (text.find("[vvar]") != std::string_view::npos || text.find("[vsyscall]") != std::string_view::npos)
            continue;
        // A file's pages (libraries, fonts) hold no text the process made.
        unsigned long inode = 0;
        if (std::sscanf(line, "%*x-%*x %*4s %*x %*x:%*x %lu", &inode) == 1 && inode != 0) continue;
        // The scan's own mapping is left out, also where the kernel merged it into a neighbouring one.
        const auto own = reinterpret_cast<std::uintptr_t>(buf);
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t own_end = (own + mapped + page - 1) / page * page;
        for (std::uintptr_t at = start; at < end;) {
            if (at >= own && at < own_end) {
                at = own_end;
                continue;
            }
            std::uintptr_t stop = end;
            if (at < own && own < end) stop = own;
            const std::size_t want = std::min<std::uintptr_t>(chunk + k_size, stop - at);
            const ssize_t got = ::pread(mem, buf, want, static_cast<off_t>(at));
            if (got <= 0) break;
            const auto n = static_cast<std::size_t>(got);
            // Candidates start with the secret's first byte (memchr finds them fast); the rest is
            // compared masked.
            const unsigned char first = masked[0] ^ mask[0];
            const std::size_t starts = n >= k_size ? std::min(chunk, n - k_size + 1) : 0;
            for (std::size_t i = 0; i < starts; ++i) {
                const void* hit = std::memchr(buf + i, first, starts - i);
                if (!hit) break;
                i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buf);
                std::size_t k = 1;
                while (k < k_size && (buf[i + k] ^ mask[k]) == masked[k]) ++k;
                if (k != k_size) continue;
                // Named by where the whole secret would begin.
                if (found < k_places) places[found] = at + i - offset;
                ++found;
            }
            at += std::min(n, chunk);
        }
    }
    ::close(mem);
    // Where each copy lies, from the mappings and threads as they are now, just after the scan.
    SecretCopies copies;
    if (found > 0) {
        const MemoryMap map = MemoryMap::read_now();
        for (std::size_t i = 0; i < found; ++i)
            copies.add(i < k_places ? map.describe(places[i]) : std::string("(beyond the places kept)"));
    }
    ::munmap(raw, mapped);
    return copies;
}

}  // namespace velorn::test
