#include "app/src/transfer/archive/seven_zip_fields.hpp"

#include "app/src/transfer/archive/reader.hpp"

namespace velorn::app::transfer::archive {
namespace {

constexpr std::uint8_t k_archive_properties = 0x02;
constexpr std::uint8_t k_additional_streams = 0x03;
constexpr std::uint8_t k_main_streams = 0x04;
constexpr std::uint8_t k_files = 0x05;
constexpr std::uint8_t k_pack_info = 0x06;
constexpr std::uint8_t k_unpack_info = 0x07;
constexpr std::uint8_t k_substreams = 0x08;
constexpr std::uint8_t k_size = 0x09;
constexpr std::uint8_t k_crc = 0x0a;
constexpr std::uint8_t k_folder = 0x0b;
constexpr std::uint8_t k_unpack_size = 0x0c;
constexpr std::uint8_t k_unpack_streams = 0x0d;
constexpr std::uint8_t k_names = 0x11;

// No coder of a known method takes more streams, or a folder more coders, than this; the properties
// of one are a few bytes.
constexpr std::uint64_t k_most_coder_streams = 64;
constexpr std::uint64_t k_most_coders = 64;
constexpr std::uint64_t k_most_props = 4096;
// A folder's packed streams: four at most (the x86 branch filter's), and every folder holds an
// entry's data.
constexpr std::uint64_t k_most_packed_per_entry = 4;

struct Folder {
    std::uint64_t outs = 0;
    bool crc = false;
    std::uint64_t streams = 1;
};

// A checksum per stream, for all of them or for those its bits mark; `defined`, when given, gets
// which have one.
Result<> skip_digests(SevenZipStream& s, std::uint64_t n, std::vector<bool>* defined) {
    std::uint64_t count = n;
    if (defined) defined->assign(static_cast<std::size_t>(n), true);
    const std::uint8_t all = VL_TRY(s.byte());
    if (all == 0) {
        count = 0;
        std::uint8_t bits = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i % 8 == 0) bits = VL_TRY(s.byte());
            const bool on = (bits & (0x80 >> (i % 8))) != 0;
            count += on ? 1 : 0;
            if (defined) (*defined)[static_cast<std::size_t>(i)] = on;
        }
    }
    return s.skip(4 * count);
}

// One folder's coders, bindings and packed streams; the first folder's coders are kept, with the
// outputs their bindings take (its final output is the one none takes).
Result<> read_folder(SevenZipStream& s, Folder& f, std::vector<SevenZipCoder>* coders, std::vector<bool>* bound) {
    const std::uint64_t count = VL_TRY(s.number());
    if (count == 0 || count > k_most_coders) return fail(seven_zip_damaged());
    std::uint64_t ins = 0;
    for (std::uint64_t c = 0; c < count; ++c) {
        const std::uint8_t flags = VL_TRY(s.byte());
        if (flags & 0x80) return fail(seven_zip_damaged());
        SevenZipCoder coder;
        for (int i = 0; i < (flags & 0x0f); ++i) coder.id = (coder.id << 8) | VL_TRY(s.byte());
        std::uint64_t in = 1, out = 1;
        if (flags & 0x10) {
            coder.simple = false;
            in = VL_TRY(s.number());
            out = VL_TRY(s.number());
            if (in > k_most_coder_streams || out > k_most_coder_streams) return fail(seven_zip_damaged());
        }
        if (flags & 0x20) {
            const std::uint64_t size = VL_TRY(s.number());
            if (size > k_most_props) return fail(seven_zip_damaged());
            if (coders) {
                coder.props.resize(static_cast<std::size_t>(size));
                for (auto& b : coder.props) b = VL_TRY(s.byte());
            } else {
                VL_TRY(s.skip(size));
            }
        }
        ins += in;
        f.outs += out;
        if (coders) coders->push_back(std::move(coder));
    }
    if (f.outs == 0 || ins + 1 < f.outs) return fail(seven_zip_damaged());
    const std::uint64_t pairs = f.outs - 1;
    if (bound) bound->assign(static_cast<std::size_t>(f.outs), false);
    for (std::uint64_t p = 0; p < pairs; ++p) {
        VL_TRY(s.number());
        const std::uint64_t out = VL_TRY(s.number());
        if (bound && out < f.outs) (*bound)[static_cast<std::size_t>(out)] = true;
    }
    const std::uint64_t packed = ins - pairs;
    if (packed > 1) {
        for (std::uint64_t p = 0; p < packed; ++p) VL_TRY(s.number());
    }
    return {};
}

Result<> read_pack_info(SevenZipStream& s, SevenZipStreams& out, const ListingLimits& limits, std::string_view doing) {
    out.pack_pos = VL_TRY(s.number());
    out.pack_streams = VL_TRY(s.number());
    if (out.pack_streams > k_most_packed_per_entry * limits.entries) return fail(archive_past_limits(limits, doing));
    for (;;) {
        const std::uint8_t id = VL_TRY(s.byte());
        if (id == k_7z_end) return {};
        if (id == k_size) {
            for (std::uint64_t i = 0; i < out.pack_streams; ++i) {
                const std::uint64_t size = VL_TRY(s.number());
                if (i == 0) out.first_pack_size = size;
            }
        } else if (id == k_crc) {
            VL_TRY(skip_digests(s, out.pack_streams, nullptr));
        } else {
            return fail(seven_zip_damaged());
        }
    }
}

Result<> read_unpack_info(SevenZipStream& s, SevenZipStreams& out, std::vector<Folder>& folders,
                          const ListingLimits& limits, std::string_view doing) {
    if (VL_TRY(s.byte()) != k_folder) return fail(seven_zip_damaged());
    out.folders = VL_TRY(s.number());
    if (out.folders > limits.entries) return fail(archive_past_limits(limits, doing));
    if (VL_TRY(s.byte()) != 0) return fail(seven_zip_damaged());  // folders kept elsewhere
    folders.assign(static_cast<std::size_t>(out.folders), Folder{});
    std::vector<bool> bound;
    for (std::size_t i = 0; i < folders.size(); ++i)
        VL_TRY(read_folder(s, folders[i], i == 0 ? &out.first_coders : nullptr, i == 0 ? &bound : nullptr));
    if (VL_TRY(s.byte()) != k_unpack_size) return fail(seven_zip_damaged());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        for (std::uint64_t o = 0; o < folders[i].outs; ++o) {
            const std::uint64_t size = VL_TRY(s.number());
            if (i == 0 && !bound[static_cast<std::size_t>(o)]) out.first_unpacked = size;
        }
    }
    std::uint8_t id = VL_TRY(s.byte());
    if (id == k_crc) {
        std::vector<bool> defined;
        VL_TRY(skip_digests(s, out.folders, &defined));
        for (std::size_t i = 0; i < folders.size(); ++i) folders[i].crc = defined[i];
        id = VL_TRY(s.byte());
    }
    if (id != k_7z_end) return fail(seven_zip_damaged());
    return {};
}

Result<> read_substreams(SevenZipStream& s, std::vector<Folder>& folders, const ListingLimits& limits,
                         std::string_view doing) {
    std::uint8_t id = VL_TRY(s.byte());
    if (id == k_unpack_streams) {
        std::uint64_t total = 0;
        for (auto& f : folders) {
            f.streams = VL_TRY(s.number());
            if (f.streams > limits.entries - total) return fail(archive_past_limits(limits, doing));
            total += f.streams;
        }
        id = VL_TRY(s.byte());
    }
    if (id == k_size) {
        for (const auto& f : folders) {
            for (std::uint64_t i = 1; i < f.streams; ++i) VL_TRY(s.number());
        }
        id = VL_TRY(s.byte());
    }
    if (id == k_crc) {
        std::uint64_t digests = 0;
        for (const auto& f : folders) {
            if (f.streams != 1 || !f.crc) digests += f.streams;
        }
        VL_TRY(skip_digests(s, digests, nullptr));
        id = VL_TRY(s.byte());
    }
    if (id != k_7z_end) return fail(seven_zip_damaged());
    return {};
}

}  // namespace

Result<SevenZipStreams> read_seven_zip_streams(SevenZipStream& s, const ListingLimits& limits, std::string_view doing) {
    SevenZipStreams out;
    std::vector<Folder> folders;
    std::uint8_t id = VL_TRY(s.byte());
    if (id == k_pack_info) {
        VL_TRY(read_pack_info(s, out, limits, doing));
        id = VL_TRY(s.byte());
    }
    if (id == k_unpack_info) {
        VL_TRY(read_unpack_info(s, out, folders, limits, doing));
        id = VL_TRY(s.byte());
    }
    if (id == k_substreams) {
        VL_TRY(read_substreams(s, folders, limits, doing));
        id = VL_TRY(s.byte());
    }
    if (id != k_7z_end) return fail(seven_zip_damaged());
    return out;
}

Result<> read_seven_zip_files(SevenZipStream& s, const ListingLimits& limits, std::string_view doing) {
    if (VL_TRY(s.byte()) != k_7z_header) return fail(seven_zip_damaged());
    std::uint8_t id = VL_TRY(s.byte());
    if (id == k_archive_properties) {
        while (VL_TRY(s.byte()) != k_7z_end) {
            const std::uint64_t size = VL_TRY(s.number());
            VL_TRY(s.skip(size));
        }
        id = VL_TRY(s.byte());
    }
    if (id == k_additional_streams) {
        VL_TRY(read_seven_zip_streams(s, limits, doing));
        id = VL_TRY(s.byte());
    }
    if (id == k_main_streams) {
        VL_TRY(read_seven_zip_streams(s, limits, doing));
        id = VL_TRY(s.byte());
    }
    if (id == k_7z_end) return {};
    if (id != k_files) return fail(seven_zip_damaged());
    const std::uint64_t entries = VL_TRY(s.number());
    if (entries > limits.entries) return fail(archive_past_limits(limits, doing));
    // Each of the entries' fields: its kind, its size, its bytes. The names are UTF-16, each with a
    // two-byte end, after a byte that says they are here: at most two bytes for each byte of UTF-8.
    const std::uint64_t most_names = 1 + 2 * entries + 2 * static_cast<std::uint64_t>(limits.name_bytes);
    for (;;) {
        const std::uint8_t kind = VL_TRY(s.byte());
        if (kind == k_7z_end) return {};
        const std::uint64_t size = VL_TRY(s.number());
        if (kind == k_names && size > most_names) return fail(archive_past_limits(limits, doing));
        VL_TRY(s.skip(size));
    }
}

}  // namespace velorn::app::transfer::archive
