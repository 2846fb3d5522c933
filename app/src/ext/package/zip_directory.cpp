#include "app/src/ext/package/zip_directory.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "app/src/ext/package/unpack.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/le_bytes.hpp"
#include "core/src/base/zip_end.hpp"

namespace velorn::app::ext {
namespace {

constexpr std::uint32_t k_local_sig = 0x04034b50;
constexpr std::size_t k_local_size = 30;
constexpr std::uint16_t k_zip64_extra = 0x0001;

// Little-endian fields of the archive, every read bounds-checked.
class Bytes {
  public:
    explicit Bytes(std::span<const std::uint8_t> bytes) : m(bytes) {}
    std::size_t size() const { return m.size(); }
    bool has(std::uint64_t at, std::uint64_t n) const { return range_within(at, n, m.size()); }
    std::optional<std::uint64_t> le(std::uint64_t at, int n) const {
        if (!has(at, static_cast<std::uint64_t>(n))) return std::nullopt;
        return le_field(m, static_cast<std::size_t>(at), n);
    }
    std::optional<std::vector<std::uint8_t>> copy(std::uint64_t at, std::uint64_t n) const {
        if (!has(at, n)) return std::nullopt;
        return std::vector<std::uint8_t>(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    std::optional<std::string_view> text(std::uint64_t at, std::uint64_t n) const {
        if (!has(at, n)) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(m.data() + at), n);
    }

  private:
    std::span<const std::uint8_t> m;
};

Error unreadable(std::string_view what) { return ext_package_read_error(what); }

Result<ZipDirectoryPlace> find_directory(const Bytes& b) {
    if (b.size() < k_zip_end_size) return fail(unreadable("ZIP son kaydı yok"));
    // The end record sits before its comment, which runs to the end of the package.
    std::optional<std::uint64_t> end;
    const std::uint64_t lowest = b.size() > k_zip_end_size + k_zip_comment_max ? b.size() - k_zip_end_size - k_zip_comment_max : 0;
    for (std::uint64_t at = b.size() - k_zip_end_size + 1; at-- > lowest;) {
        if (b.le(at, 4) == k_zip_end_sig && at + k_zip_end_size + *b.le(at + 20, 2) == b.size()) {
            end = at;
            break;
        }
    }
    if (!end) return fail(unreadable("ZIP son kaydı yok"));
    const auto d = zip_directory_of_end(*end, [&b](std::uint64_t at, std::size_t n) { return b.copy(at, n); });
    if (!d) return fail(unreadable(d.error() == ZipEndFault::multi_part ? "çok parçalı ZIP" : "ZIP64 son kaydı yok"));
    if (!b.has(d->offset, d->size)) return fail(unreadable("merkezi dizin arşivin dışında"));
    return *d;
}

// The local header's offset of an entry, from its ZIP64 extra field when the plain one overflows.
std::optional<std::uint64_t> local_offset(const Bytes& b, std::uint64_t entry, std::uint64_t extra_at,
                                          std::uint64_t extra_len) {
    const std::uint64_t plain = *b.le(entry + 42, 4);
    if (plain != 0xffffffff) return plain;
    // The ZIP64 field holds, in order, only the values whose plain fields overflow.
    std::uint64_t skip = 0;
    if (*b.le(entry + 24, 4) == 0xffffffff) skip += 8;  // uncompressed size
    if (*b.le(entry + 20, 4) == 0xffffffff) skip += 8;  // compressed size
    for (std::uint64_t at = extra_at; at + 4 <= extra_at + extra_len;) {
        const auto id = b.le(at, 2);
        const auto len = b.le(at + 2, 2);
        if (!id || !len) return std::nullopt;
        if (*id == k_zip64_extra) {
            if (skip + 8 > *len) return std::nullopt;
            return b.le(at + 4 + skip, 8);
        }
        at += 4 + *len;
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> zip_directory_names(std::span<const std::uint8_t> bytes) {
    const Bytes b(bytes);
    const ZipDirectoryPlace d = VL_TRY(find_directory(b));
    std::vector<std::string> names;
    std::uint64_t at = d.offset;
    const std::uint64_t end = d.offset + d.size;
    for (std::uint64_t i = 0; i < d.entries; ++i) {
        if (at + k_zip_entry_size > end || b.le(at, 4) != k_zip_entry_sig) return fail(unreadable("merkezi dizin kaydı bozuk"));
        const std::uint64_t name_len = *b.le(at + 28, 2);
        const std::uint64_t extra_len = *b.le(at + 30, 2);
        const std::uint64_t comment_len = *b.le(at + 32, 2);
        const std::uint64_t next = at + k_zip_entry_size + name_len + extra_len + comment_len;
        if (next > end) return fail(unreadable("merkezi dizin kaydı bozuk"));
        const std::string_view name = *b.text(at + k_zip_entry_size, name_len);
        const auto local = local_offset(b, at, at + k_zip_entry_size + name_len, extra_len);
        if (!local || b.le(*local, 4) != k_local_sig || !b.has(*local, k_local_size))
            return fail(unreadable("yerel başlık yok: " + dialog_text_cut(name, 80)));
        const std::uint64_t local_name_len = *b.le(*local + 26, 2);
        const auto local_name = b.text(*local + k_local_size, local_name_len);
        if (!local_name || *local_name != name)
            return fail(unreadable("yerel başlık merkezi dizinden başka bir ad taşıyor: " + dialog_text_cut(name, 80)));
        names.emplace_back(name);
        at = next;
    }
    return names;
}

}  // namespace velorn::app::ext
