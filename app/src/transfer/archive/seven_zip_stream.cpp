#include "app/src/transfer/archive/seven_zip_stream.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "app/src/transfer/archive/file_range.hpp"

namespace velorn::app::transfer::archive {
namespace {


}  // namespace

Error seven_zip_damaged() { return Error::message("archive: damaged 7z header"); }

Result<> SevenZipStream::fill() {
    while (m_chunk.empty()) {
        m_chunk = VL_TRY(m_next());
        if (m_chunk.empty()) return fail(seven_zip_damaged());
    }
    return {};
}

Result<std::uint8_t> SevenZipStream::byte() {
    VL_TRY(fill());
    const std::uint8_t b = m_chunk.front();
    m_chunk = m_chunk.subspan(1);
    return b;
}

Result<std::uint64_t> SevenZipStream::number() {
    const std::uint8_t first = VL_TRY(byte());
    std::uint64_t v = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i, mask >>= 1) {
        if ((first & mask) == 0) return v | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
        v |= static_cast<std::uint64_t>(VL_TRY(byte())) << (8 * i);
    }
    return v;
}

Result<> SevenZipStream::skip(std::uint64_t n) {
    while (n > 0) {
        VL_TRY(fill());
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_chunk.size()));
        m_chunk = m_chunk.subspan(step);
        n -= step;
    }
    return {};
}

SevenZipStream::Chunks seven_zip_file_chunks(int fd, std::uint64_t file_size, std::uint64_t at, std::uint64_t size) {
    auto held = std::make_shared<std::vector<std::uint8_t>>();
    return [fd, file_size, at, size, held]() mutable -> Result<std::span<const std::uint8_t>> {
        if (size == 0) return std::span<const std::uint8_t>{};
        auto got = read_at(fd, file_size, at, static_cast<std::size_t>(std::min<std::uint64_t>(k_seven_zip_chunk, size)));
        if (!got) return fail(seven_zip_damaged());
        *held = std::move(*got);
        at += held->size();
        size -= held->size();
        return std::span<const std::uint8_t>(*held);
    };
}

}  // namespace velorn::app::transfer::archive
