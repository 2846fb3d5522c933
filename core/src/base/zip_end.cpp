#include "core/src/base/zip_end.hpp"

#include "core/src/base/le_bytes.hpp"

namespace velorn {
namespace {

constexpr std::uint32_t k_end64_locator_sig = 0x07064b50;
constexpr std::uint32_t k_end64_sig = 0x06064b50;
constexpr std::size_t k_end64_locator_size = 20;
constexpr std::size_t k_end64_size = 56;

}  // namespace

std::expected<ZipDirectoryPlace, ZipEndFault> zip_directory_of_end(std::uint64_t end, const ZipReadAt& read) {
    const auto record = read(end, k_zip_end_size);
    if (!record) return std::unexpected(ZipEndFault::no_zip64_end);
    if (le_field(*record, 4, 2) != 0 || le_field(*record, 6, 2) != 0) return std::unexpected(ZipEndFault::multi_part);
    ZipDirectoryPlace d{le_field(*record, 10, 2), le_field(*record, 16, 4), le_field(*record, 12, 4)};
    if (d.entries != 0xffff && d.offset != 0xffffffff && d.size != 0xffffffff) return d;
    if (end < k_end64_locator_size) return std::unexpected(ZipEndFault::no_zip64_end);
    const auto locator = read(end - k_end64_locator_size, k_end64_locator_size);
    if (!locator || le_field(*locator, 0, 4) != k_end64_locator_sig) return std::unexpected(ZipEndFault::no_zip64_end);
    const std::uint64_t at = le_field(*locator, 8, 8);
    const auto end64 = read(at, k_end64_size);
    if (!end64 || le_field(*end64, 0, 4) != k_end64_sig) return std::unexpected(ZipEndFault::no_zip64_end);
    return ZipDirectoryPlace{le_field(*end64, 32, 8), le_field(*end64, 48, 8), le_field(*end64, 40, 8)};
}

}  // namespace velorn
