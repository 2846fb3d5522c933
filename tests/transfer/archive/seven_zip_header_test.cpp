// 7z headers that would make the archive reader hold far more than a listing keeps, or that lie about
// themselves: each fails before the reader takes the archive, and ordinary archives of many entries
// still list whole.

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/transfer/archive/list.hpp"
#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/seven_zip_header_bound.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/transfer/archive/archive_builder.hpp"

namespace velorn::seven_zip_header_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using app::transfer::archive::archive_past_limits;
using app::transfer::archive::ArchiveKind;
using app::transfer::archive::ArchiveReader;
using app::transfer::archive::list_archive;

// A number as 7z writes one: as many leading one bits in the first byte as bytes follow.
std::string num(std::uint64_t v) {
    for (int n = 0; n < 8; ++n) {
        if (v < (std::uint64_t{1} << (7 * (n + 1)))) {
            std::string out(1, static_cast<char>((0xff00 >> n) & 0xff));
            out[0] = static_cast<char>(out[0] | static_cast<char>(v >> (8 * n)));
            for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
            return out;
        }
    }
    std::string out(1, '\xff');
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string le(std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::uint32_t crc(const std::string& s) {
    return lzma_crc32(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), 0);
}

// A whole archive: the start header, `packed` (what the header describes, a packed header included)
// and the header; each field of the start header as it should be unless given.
struct SevenZip {
    std::string packed;
    std::string header;
    std::optional<std::uint64_t> offset, size;
    std::optional<std::uint32_t> header_crc, start_crc;

    std::string bytes() const {
        const std::string fields = le(offset.value_or(packed.size()), 8) + le(size.value_or(header.size()), 8) +
                                   le(header_crc.value_or(crc(header)), 4);
        return std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8) + le(start_crc.value_or(crc(fields)), 4) + fields + packed +
               header;
    }
};

// A header of `n` entries without names or data: one bit each, in the field of entries without a stream.
std::string nameless_entries(std::uint64_t n) {
    const std::string bits((n + 7) / 8, '\xff');
    return std::string("\x01\x05", 2) + num(n) + "\x0e" + num(bits.size()) + bits + std::string("\x00\x00", 2);
}

std::string lzma_packed(const std::string& plain, std::string& props) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 20;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t raw_props[5];
    EXPECT_EQ(lzma_properties_encode(&filters[0], raw_props), LZMA_OK);
    props.assign(reinterpret_cast<const char*>(raw_props), 5);
    std::string out(plain.size() + plain.size() / 2 + 4096, '\0');
    std::size_t out_pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                                     reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size()),
              LZMA_OK);
    out.resize(out_pos);
    return out;
}

// An archive whose header is `plain` packed by the coder `method` (with `props`), declared to unpack
// to `unpacked` bytes (its real size unless given) from a stream at `pack_pos` (right after the start
// header unless given).
SevenZip packed_header(const std::string& plain, const std::string& method, const std::string& props,
                       const std::string& packed, std::optional<std::uint64_t> unpacked = std::nullopt,
                       std::uint64_t pack_pos = 0) {
    const std::string coder = std::string(1, static_cast<char>(0x20 | method.size())) + method + num(props.size()) + props;
    SevenZip z;
    z.packed = packed;
    z.header = std::string("\x17\x06", 2) + num(pack_pos) + num(1) + "\x09" + num(packed.size()) + std::string(1, '\0') +
               "\x07\x0b" + num(1) + std::string(1, '\0') + num(1) + coder + "\x0c" + num(unpacked.value_or(plain.size())) +
               std::string(2, '\0');
    return z;
}

SevenZip lzma_header(const std::string& plain) {
    std::string props;
    const std::string packed = lzma_packed(plain, props);
    return packed_header(plain, "\x03\x01\x01", props, packed);
}

struct HostileSevenZip {
    std::string name;
    std::function<std::string()> bytes;
    std::string error;  // the listing's error text
    ListingLimits limits = {};
};

void PrintTo(const HostileSevenZip& c, std::ostream* os) { *os << c.name; }

class HostileSevenZipHeader : public testing::TestWithParam<HostileSevenZip> {};

TEST_P(HostileSevenZipHeader, FailsBeforeTheReaderTakesIt) {
    const HostileSevenZip& c = GetParam();
    test::TempDir tmp;
    const fs::path file = tmp / "hostile.7z";
    std::ofstream(file, std::ios::binary) << c.bytes();
    // The reader reads the header at its first entry: refused at the open, it never does.
    auto opened = ArchiveReader::open(file, ArchiveKind::SevenZip, c.limits, "list");
    ASSERT_FALSE(opened) << "the reader took the archive";
    EXPECT_EQ(opened.error().text(), c.error);
    auto listed = list_archive(file, "7z", c.limits);
    ASSERT_FALSE(listed) << "listed " << listed->size() << " entries";
    EXPECT_EQ(listed.error().text(), c.error);
}

const std::string k_past_end = "archive: 7z header lies past the end of the file";
const std::string k_damaged = "archive: damaged 7z header";
const std::string k_past_limits = archive_past_limits({}, "list").text();

std::vector<HostileSevenZip> hostile_seven_zips() {
    // A header listing nothing, as 7z writers end one: no streams, no files.
    const std::string empty_header("\x01\x00", 2);
    std::vector<HostileSevenZip> cases;
    cases.push_back({"next_header_placed_past_the_end",
                     [=] { return SevenZip{.header = empty_header, .offset = 4096}.bytes(); }, k_past_end});
    cases.push_back({"next_header_longer_than_the_file",
                     [=] { return SevenZip{.header = empty_header, .size = std::uint64_t{1} << 40}.bytes(); }, k_past_end});
    cases.push_back({"next_header_size_wrapping_past_the_end",
                     [=] { return SevenZip{.header = empty_header, .offset = 1, .size = ~std::uint64_t{0}}.bytes(); },
                     k_past_end});
    cases.push_back({"no_header_for_the_data_it_holds",
                     [=] { return SevenZip{.packed = "data", .header = "", .size = 0}.bytes(); },
                     "archive: 7z archive without a header"});
    cases.push_back({"start_header_checksum_mismatch",
                     [=] { return SevenZip{.header = empty_header, .start_crc = 0x12345678}.bytes(); },
                     "archive: damaged 7z start header (its checksum does not match)"});
    cases.push_back({"header_checksum_mismatch",
                     [=] { return SevenZip{.header = empty_header, .header_crc = 0x12345678}.bytes(); },
                     "archive: damaged 7z header (its checksum does not match)"});
    cases.push_back({"header_fields_ending_early",
                     [] { return SevenZip{.header = std::string("\x01\x05", 2)}.bytes(); }, k_damaged});
    cases.push_back({"header_of_neither_kind", [] { return SevenZip{.header = "\x42"}.bytes(); }, k_damaged});
    // Two million entries at one bit each: 250 KB stored, a few hundred bytes packed.
    cases.push_back({"stored_header_of_two_million_entries",
                     [] { return SevenZip{.header = nameless_entries(2'000'000)}.bytes(); }, k_past_limits});
    cases.push_back({"packed_header_of_two_million_entries",
                     [] { return lzma_header(nameless_entries(2'000'000)).bytes(); }, k_past_limits});
    cases.push_back({"packed_header_one_entry_past_the_limit",
                     [] { return lzma_header(nameless_entries(4)).bytes(); },
                     archive_past_limits({.entries = 3}, "list").text(), {.entries = 3}});
    // Three names of four letters: 31 bytes as UTF-16, where six bytes of names take 19.
    const ListingLimits six_bytes{.entries = 3, .name_bytes = 6};
    cases.push_back({"packed_header_names_past_the_limit",
                     [] {
                         const std::string names = "a\0a\0a\0a\0\0\0b\0b\0b\0b\0\0\0c\0c\0c\0c\0\0\0"s;
                         return lzma_header(std::string("\x01\x05", 2) + num(3) + "\x11" + num(names.size() + 1) +
                                            std::string(1, '\0') + names + std::string(2, '\0'))
                             .bytes();
                     },
                     archive_past_limits(six_bytes, "list").text(), six_bytes});
    // Declared to unpack to a terabyte: refused before any of it is decoded.
    cases.push_back({"packed_header_unpacking_to_a_terabyte",
                     [] {
                         std::string props;
                         const std::string packed = lzma_packed(nameless_entries(10), props);
                         return packed_header("", "\x03\x01\x01", props, packed, std::uint64_t{1} << 40).bytes();
                     },
                     k_past_limits});
    // Stored padding in the archive properties: more header than three entries' names can need.
    const ListingLimits three{.entries = 3, .name_bytes = 12};
    cases.push_back({"stored_header_larger_than_its_entries_need",
                     [] {
                         const std::string pad(100'000, 'x');
                         return SevenZip{.header = std::string("\x01\x02\x19", 3) + num(pad.size()) + pad +
                                                   std::string(3, '\0')}
                             .bytes();
                     },
                     archive_past_limits(three, "list").text(), three});
    cases.push_back({"more_folders_than_entries",
                     [] {
                         return SevenZip{.header = std::string("\x01\x04\x07\x0b", 4) + num(300'000) + std::string(1, '\0')}
                             .bytes();
                     },
                     k_past_limits});
    cases.push_back({"more_streams_in_a_folder_than_entries",
                     [] {
                         const std::string copy_folder("\x01\x01\x00", 3);  // one coder, "copy"
                         return SevenZip{.header = std::string("\x01\x04\x07\x0b\x01\x00", 6) + copy_folder + "\x0c" +
                                                   num(1) + std::string(1, '\0') + "\x08\x0d" + num(300'000) +
                                                   std::string(3, '\0')}
                             .bytes();
                     },
                     k_past_limits});
    cases.push_back({"packed_header_by_a_method_not_read",
                     [] {
                         const std::string plain = nameless_entries(2);
                         return packed_header(plain, "\x03\x04\x01", "\x06\x00\x00\x00\x01", plain).bytes();
                     },
                     "archive: 7z header packed with a method that is not read"});
    cases.push_back({"packed_header_stream_past_the_end",
                     [] {
                         const std::string plain = nameless_entries(2);
                         return packed_header(plain, std::string(1, '\0'), "", plain, std::nullopt, 1'000'000).bytes();
                     },
                     k_past_end});
    cases.push_back({"packed_header_that_is_no_lzma",
                     [] {
                         std::string props;
                         lzma_packed("", props);
                         const std::string garbage(64, '\xee');
                         return packed_header(nameless_entries(2), "\x03\x01\x01", props, garbage).bytes();
                     },
                     k_damaged});
    cases.push_back({"program_carrying_an_archive",
                     [] { return std::string("MZ") + std::string(4096, '\0') + SevenZip{.header = nameless_entries(9)}.bytes(); },
                     "archive: a program that carries a 7z archive is not read"});
    return cases;
}

std::string case_name(const testing::TestParamInfo<HostileSevenZip>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, HostileSevenZipHeader, testing::ValuesIn(hostile_seven_zips()), case_name);

// What the writers make: an empty archive (its start header alone) and headers stored or packed,
// within the limits, reach the reader.
TEST(SevenZipHeader, ArchivesWithinTheLimitsList) {
    test::TempDir tmp;
    const fs::path file = tmp / "a.7z";
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t entries;
    };
    const std::string names = "a\0\0\0b\0\0\0c\0\0\0"s;
    const std::string three = std::string("\x01\x05", 2) + num(3) + "\x0e\x01\xe0" + "\x11" + num(names.size() + 1) +
                              std::string(1, '\0') + names + std::string(2, '\0');
    for (const Case& c : {Case{"empty", SevenZip{}.bytes().substr(0, 32), 0},
                          Case{"stored", SevenZip{.header = three}.bytes(), 3},
                          Case{"packed", lzma_header(three).bytes(), 3}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        auto listed = list_archive(file, "7z", {.entries = 3, .name_bytes = 6});
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_EQ(listed->size(), c.entries);
        if (c.entries) {
            EXPECT_EQ((*listed)[2].name, "c/");
        }
        EXPECT_EQ(list_archive(file, "7z", {.entries = 2}).has_value(), c.entries <= 2);
    }
}

// An archive as the writer makes it, as many entries as a listing holds: it lists whole, and one entry
// fewer allowed refuses it before the reader takes it.
TEST(SevenZipHeader, AWrittenArchiveOfAsManyEntriesAsTheLimitListsWhole) {
    test::TempDir tmp;
    const fs::path file = tmp / "many.7z";
    const ListingLimits limits;
    {
        test::ArchiveBuilder b(file, "7z");
        for (std::size_t i = 0; i < limits.entries; ++i) b.file("folder/entry-" + std::to_string(i) + ".txt", "");
    }
    auto listed = list_archive(file, "7z", limits);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), limits.entries);
    EXPECT_EQ(listed->front().name, "folder/entry-0.txt");
    EXPECT_EQ(listed->back().name, "folder/entry-" + std::to_string(limits.entries - 1) + ".txt");

    const ListingLimits fewer{.entries = limits.entries - 1};
    auto refused = list_archive(file, "7z", fewer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), archive_past_limits(fewer, "list").text());
}

}  // namespace
}  // namespace velorn::seven_zip_header_test
