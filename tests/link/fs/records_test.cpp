// The file-system channel's records byte for byte, and what the reader refuses.

#include <gtest/gtest.h>

#include "core/src/link/chan/fs/records.hpp"

namespace link_fs_records_test {

using namespace velorn::core::link::chan::fs;
using velorn::core::link::frame::LinkRecord;

TEST(FsRecords, EjectIsARawRecordWithTheDriveIdFillingThePayload) {
    const auto rec = fs_encode(EjectReq{7, "E1"});
    EXPECT_EQ(rec.kind, 0xAF);
    EXPECT_EQ(rec.payload, (std::vector<std::uint8_t>{0x07, 0, 0, 0, 0x45, 0x31}));
    auto back = fs_decode(rec);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<EjectReq>(*back).drive_bytes, "E1");
    // Shorter than an id: not a request.
    auto short_one = fs_decode(LinkRecord{0xAF, {1, 2, 3}});
    ASSERT_TRUE(short_one);
    EXPECT_TRUE(std::holds_alternative<OtherRecord>(*short_one));
}

TEST(FsRecords, EveryRecordReadsBackAsWritten) {
    const std::vector<FsRecord> all{
        ListReq{1, "vol-1", "docs", 1000},
        StatReq{2, "vol-1", ""},
        ReadReq{3, "vol-1", "a.bin", 1ull << 40, 2'097'152},
        WriteReq{4, "vol-1", "b.txt", 61'440, {1, 2, 3}, true},
        MkdirReq{5, "d", "x"},
        RenameReq{6, "d", "x", "y"},
        DeleteReq{7, "d", "y"},
        WatchReq{8, "d", "docs", false},
        EntriesAns{9, {{"a", 1, 2, false}, {"ğ", 0, 0, true}}, 0},
        DataAns{10, 5, {9, 9}, false},
        OkAns{11},
        ErrorAns{12, 6},
        ChangedNote{"d", "/"},
        DriveListNote{{{"vol-1", "USB (sdb1)", 10, 5, true}}},
        DriveGoneNote{"vol-2"},
    };
    const auto bytes = fs_encode_all(all);
    auto back = fs_decode_all(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), all.size());
    EXPECT_EQ(fs_encode_all(*back), bytes);
}

TEST(FsRecords, ReaderRefusesShortAndMalformedPayloads) {
    // ENTRIES announcing 4 entries: 64 bytes are too few; 84 pass the count check and are then read
    // entry by entry (the cursor after them is missing); 88 read whole.
    std::vector<std::uint8_t> p64(64, 0);
    p64[4] = 4;
    auto r64 = fs_decode(LinkRecord{0xA8, p64});
    ASSERT_FALSE(r64);
    EXPECT_EQ(r64.error().to_text(), "proto:count");
    std::vector<std::uint8_t> p84(84, 0);
    p84[4] = 4;
    EXPECT_EQ(fs_decode(LinkRecord{0xA8, p84}).error().to_text(), "proto:short");
    std::vector<std::uint8_t> p88(88, 0);
    p88[4] = 4;
    auto whole = fs_decode(LinkRecord{0xA8, p88});
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::get<EntriesAns>(*whole).entries.size(), 4u);

    struct Case { std::uint8_t kind; std::vector<std::uint8_t> payload; };
    const std::vector<Case> bad{
        {0xA8, {1, 0, 0, 0}},                 // shorter than 8
        {0xA9, std::vector<std::uint8_t>(16)}, // shorter than 17
        {0xAA, {1, 0, 0}},                    // OK shorter than 4
        {0xAB, {1, 0, 0, 0}},                 // ERROR shorter than 5
        {0xAD, {2, 0, 0, 0, 0}},              // two drives announced, no room
        {0xA0, {1, 0, 0, 0, 5, 0, 'a'}},      // text runs past the payload
    };
    for (const auto& c : bad) EXPECT_FALSE(fs_decode(LinkRecord{c.kind, c.payload})) << int(c.kind);
}

TEST(FsRecords, LongTextsAreCutAndACutSequenceIsRefused) {
    std::string long_text(70'000, 'a');
    auto rec = fs_encode(StatReq{1, "d", long_text});
    auto back = fs_decode(rec);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<StatReq>(*back).path.size(), 65'535u);

    std::string cut(65'534, 'a');
    cut += "ğğ";  // the cut falls inside the first "ğ"
    auto bad = fs_decode(fs_encode(StatReq{1, "d", cut}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_text(), "proto:utf8");
}

TEST(FsRecords, ErrorCodesBecomeWords) {
    EXPECT_EQ(fs_code_word(1), "fs_not_found");
    EXPECT_EQ(fs_code_word(5), "fs_escape");
    EXPECT_EQ(fs_code_word(7), "fs_rate");
    EXPECT_EQ(fs_code_word(9), "fs_io");
    EXPECT_EQ(fs_code_word(0), "fs_io");
}

}  // namespace link_fs_records_test
