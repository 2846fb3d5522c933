#include "app/src/transfer/archive/seven_zip_unpack.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/src/transfer/archive/file_range.hpp"

namespace velorn::app::transfer::archive {
namespace {


struct Decoder {
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { lzma_end(&stream); }

    lzma_stream stream = LZMA_STREAM_INIT;
    int fd = -1;
    std::uint64_t file_size = 0;
    std::uint64_t in_at = 0;
    std::uint64_t in_left = 0;
    std::uint64_t out_left = 0;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(k_seven_zip_chunk);
};

Result<std::span<const std::uint8_t>> next_chunk(Decoder& d) {
    for (;;) {
        if (d.out_left == 0) return std::span<const std::uint8_t>{};
        if (d.stream.avail_in == 0 && d.in_left > 0) {
            auto got = read_at(d.fd, d.file_size, d.in_at, static_cast<std::size_t>(std::min<std::uint64_t>(k_seven_zip_chunk, d.in_left)));
            if (!got) return fail(seven_zip_damaged());
            d.in = std::move(*got);
            d.in_at += d.in.size();
            d.in_left -= d.in.size();
            d.stream.next_in = d.in.data();
            d.stream.avail_in = d.in.size();
        }
        d.stream.next_out = d.out.data();
        d.stream.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(d.out.size(), d.out_left));
        const std::size_t room = d.stream.avail_out;
        const lzma_ret r = lzma_code(&d.stream, LZMA_RUN);
        const std::size_t made = room - d.stream.avail_out;
        if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) return fail(seven_zip_damaged());
        if (made > 0) {
            d.out_left -= made;
            return std::span<const std::uint8_t>(d.out.data(), made);
        }
        // Nothing more to come: the header ends here, short of what it declared.
        if (r != LZMA_OK || (d.stream.avail_in == 0 && d.in_left == 0)) return std::span<const std::uint8_t>{};
    }
}

}  // namespace

Result<SevenZipStream::Chunks> seven_zip_unpacked_chunks(int fd, std::uint64_t file_size, std::uint64_t at,
                                                         std::uint64_t packed, const SevenZipCoder& coder,
                                                         std::uint64_t unpacked) {
    if (coder.simple && coder.id == k_7z_copy)
        return seven_zip_file_chunks(fd, file_size, at, std::min(packed, unpacked));
    if (!coder.simple || (coder.id != k_7z_lzma && coder.id != k_7z_lzma2))
        return fail(Error::message("archive: 7z header packed with a method that is not read"));
    lzma_filter filters[2] = {{coder.id == k_7z_lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, coder.props.data(), coder.props.size()) != LZMA_OK)
        return fail(seven_zip_damaged());
    // A dictionary larger than the header is never reached: the decoder is given no more than that.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    const std::uint64_t needed = std::max<std::uint64_t>(unpacked, LZMA_DICT_SIZE_MIN);
    if (options->dict_size > needed) options->dict_size = static_cast<std::uint32_t>(needed);
    auto d = std::make_shared<Decoder>();
    const lzma_ret r = lzma_raw_decoder(&d->stream, filters);
    std::free(filters[0].options);
    if (r != LZMA_OK) return fail(seven_zip_damaged());
    d->fd = fd;
    d->file_size = file_size;
    d->in_at = at;
    d->in_left = packed;
    d->out_left = unpacked;
    return SevenZipStream::Chunks([d]() { return next_chunk(*d); });
}

}  // namespace velorn::app::transfer::archive
