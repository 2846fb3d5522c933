#pragma once
// Zip archives written byte by byte, so that tests can make the hostile ones no tool would: names
// that are not UTF-8, symbolic links, encrypted flags, sizes that lie, a central directory that
// disagrees with the local headers. With `zip64` the directory gives every local header's offset in a
// ZIP64 extra field and the end records are the ZIP64 ones, as writers do past 4 GiB or 65535 entries.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorn::test_ext_pkg {

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    std::uint32_t unix_mode = 0100644;  // upper 16 bits of the external attributes
    bool encrypted = false;             // general purpose bit 0
    bool utf8_flag = true;              // bit 11
    std::optional<std::uint32_t> declared_size;    // uncompressed size written in both headers
    std::optional<std::string> local_name;         // the name in the local header, when it differs
};

inline std::string raw_deflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

inline void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v & 0xffffffff));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

inline std::string build_zip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
    std::string out;
    std::string central;
    for (const ZipEntry& e : entries) {
        const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        const std::uint32_t flags = (e.encrypted ? 1u : 0u) | (e.utf8_flag ? 0x800u : 0u);
        const std::uint32_t method = e.deflate ? 8 : 0;
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::string& lname = e.local_name ? *e.local_name : e.name;
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(lname.size()));
        put16(out, 0);
        out += lname;
        out += body;

        put32(central, 0x02014b50);
        put16(central, 0x031e);  // made on Unix
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(body.size()));
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, zip64 ? 12 : 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.unix_mode << 16);
        put32(central, zip64 ? 0xffffffff : offset);
        central += e.name;
        if (zip64) {
            put16(central, 0x0001);
            put16(central, 8);
            put64(central, offset);
        }
    }
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    if (zip64) {
        const std::uint64_t end64 = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, end64);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? 0xffffffff : cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace velorn::test_ext_pkg
