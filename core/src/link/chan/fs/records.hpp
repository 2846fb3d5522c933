#pragma once
// The records of the file-system channel (channel kind 4): requests, answers and notices, each one
// link record, and the error codes of ERROR with the words the client turns them into.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/frame/link_record.hpp"

namespace velorn::core::link::chan::fs {

using frame::LinkRecord;

namespace kind {
inline constexpr std::uint8_t list = 0xA0;
inline constexpr std::uint8_t stat = 0xA1;
inline constexpr std::uint8_t read = 0xA2;
inline constexpr std::uint8_t write = 0xA3;
inline constexpr std::uint8_t mkdir = 0xA4;
inline constexpr std::uint8_t rename = 0xA5;
inline constexpr std::uint8_t del = 0xA6;
inline constexpr std::uint8_t watch = 0xA7;
inline constexpr std::uint8_t entries = 0xA8;
inline constexpr std::uint8_t data = 0xA9;
inline constexpr std::uint8_t ok = 0xAA;
inline constexpr std::uint8_t error = 0xAB;
inline constexpr std::uint8_t changed = 0xAC;
inline constexpr std::uint8_t drive_list = 0xAD;
inline constexpr std::uint8_t drive_gone = 0xAE;
inline constexpr std::uint8_t eject = 0xAF;
}  // namespace kind

// Codes of ERROR.
enum class FsCode : std::uint8_t {
    NotFound = 1, Denied = 2, ReadOnly = 3, Io = 4, Escape = 5, Gone = 6, Rate = 7,
};
// "fs_not_found" ... "fs_rate"; any other code "fs_io".
std::string fs_code_word(std::uint8_t code);

inline constexpr std::uint8_t k_fs_codec = 1;

struct FsEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // Unix milliseconds, 0 when unknown
    bool dir = false;
    bool operator==(const FsEntry&) const = default;
};

struct RemoteDrive {
    std::string id;
    std::string label;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    bool writable = false;
    bool operator==(const RemoteDrive&) const = default;
};

struct ListReq { std::uint32_t id; std::string drive, path; std::uint32_t cursor; };
struct StatReq { std::uint32_t id; std::string drive, path; };
struct ReadReq { std::uint32_t id; std::string drive, path; std::uint64_t offset; std::uint32_t length; };
struct WriteReq {
    std::uint32_t id; std::string drive, path; std::uint64_t offset; std::vector<std::uint8_t> data; bool last;
};
struct MkdirReq { std::uint32_t id; std::string drive, path; };
struct RenameReq { std::uint32_t id; std::string drive, from, to; };
struct DeleteReq { std::uint32_t id; std::string drive, path; };
struct WatchReq { std::uint32_t id; std::string drive, path; bool on; };
// The drive id is kept as raw bytes: the server refuses one that is not UTF-8.
struct EjectReq { std::uint32_t id; std::string drive_bytes; };
struct EntriesAns { std::uint32_t id; std::vector<FsEntry> entries; std::uint32_t next; };
struct DataAns { std::uint32_t id; std::uint64_t offset; std::vector<std::uint8_t> data; bool last; };
struct OkAns { std::uint32_t id; };
struct ErrorAns { std::uint32_t id; std::uint8_t code; };
struct ChangedNote { std::string drive, path; };
struct DriveListNote { std::vector<RemoteDrive> drives; };
struct DriveGoneNote { std::string drive; };
// A record of a kind this channel does not speak.
struct OtherRecord { LinkRecord record; };

using FsRecord = std::variant<ListReq, StatReq, ReadReq, WriteReq, MkdirReq, RenameReq, DeleteReq, WatchReq,
                              EjectReq, EntriesAns, DataAns, OkAns, ErrorAns, ChangedNote, DriveListNote,
                              DriveGoneNote, OtherRecord>;

LinkRecord fs_encode(const FsRecord& record);
std::vector<std::uint8_t> fs_encode_all(std::span<const FsRecord> records);

// One record; the codec's errors: "proto:short", "proto:utf8", "proto:count". A raw 0xAF record
// shorter than 4 bytes comes back as OtherRecord.
ChanResult<FsRecord> fs_decode(const LinkRecord& record);
// Every record of a message body; nothing when any of them does not decode.
ChanResult<std::vector<FsRecord>> fs_decode_all(std::span<const std::uint8_t> body);

// The request id of a record that carries one.
std::optional<std::uint32_t> fs_record_id(const FsRecord& record);
bool fs_is_request(const FsRecord& record);

// The first 65,535 bytes of a text, as the writer cuts it.
inline constexpr std::size_t k_text_max = 65'535;

}  // namespace velorn::core::link::chan::fs
