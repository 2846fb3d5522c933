#pragma once
// A shared drive in a temporary folder and the server end of a file-system channel, driven by a raw
// peer that sends records and keeps what comes back.

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <fstream>
#include <memory>
#include <string>

#include "core/src/link/chan/fs/records.hpp"
#include "core/src/link/chan/fs/server.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "tests/support/channel_pair.hpp"
#include "tests/support/temp_home.hpp"

namespace link_fs_fixture {

namespace fsch = velorn::core::link::chan::fs;
namespace drive = velorn::core::link::drive;

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The owner mark a part of a file still arriving carries ("user.velorn.part-owner"), or the errno of
// reading it.
inline std::expected<std::string, int> owner_mark_of(const std::filesystem::path& part) {
    std::string mark(256, '\0');
    const auto n = ::getxattr(part.c_str(), "user.velorn.part-owner", mark.data(), mark.size());
    if (n < 0) return std::unexpected(errno);
    mark.resize(static_cast<std::size_t>(n));
    return mark;
}

// A drive "vol-1" whose root is <tmp>/share, offered to peers (and writable when asked).
struct SharedDrive {
    velorn::test::TempDir tmp;
    std::filesystem::path share = tmp / "share";
    std::filesystem::path outside = tmp / "outside";
    std::shared_ptr<drive::DriveStore> store = std::make_shared<drive::DriveStore>(std::nullopt);

    explicit SharedDrive(bool writable = true, bool read_only_volume = false) {
        std::filesystem::create_directories(share);
        std::filesystem::create_directories(outside);
        store->apply({drive::Drive{"vol-1", "STICK (sdb1)", share, "vfat", "sdb1", 1000, 500, read_only_volume}});
        EXPECT_FALSE(store->show_confirmed("vol-1"));
        if (writable) {
            EXPECT_FALSE(store->allow_write_confirmed("vol-1"));
        }
    }
};

// The raw peer and the server joined in memory.
struct RawPeer {
    std::shared_ptr<velorn::test::RecordingEnd> raw = std::make_shared<velorn::test::RecordingEnd>(4);
    std::shared_ptr<velorn::core::link::session::ChanHandler> server;
    std::unique_ptr<velorn::test::ChannelPair> pair;

    explicit RawPeer(fsch::FsServerOptions options) {
        server = fsch::fs_server_handler_new(std::move(options));
        pair = std::make_unique<velorn::test::ChannelPair>(raw, server);
        // A device of its own: what the server keeps per peer never carries over between cases.
        static std::atomic<std::int64_t> next_device{7000};
        pair->peer_seen_by_b.device_id = next_device.fetch_add(1);
        pair->open();
    }
    ~RawPeer() { pair->close(); }

    void send(const fsch::FsRecord& r) {
        const std::vector<fsch::FsRecord> one{r};
        const auto bytes = fsch::fs_encode_all(one);
        raw->send(bytes);
    }
    using Messages = std::vector<std::vector<std::uint8_t>>;
    static std::vector<fsch::FsRecord> decode(const Messages& messages) {
        std::vector<fsch::FsRecord> out;
        for (const auto& m : messages) {
            auto rs = fsch::fs_decode_all(m);
            if (rs) out.insert(out.end(), rs->begin(), rs->end());
        }
        return out;
    }
    static std::vector<fsch::FsRecord> answers(const Messages& messages, std::uint32_t id) {
        std::vector<fsch::FsRecord> out;
        for (auto& r : decode(messages))
            if (fsch::fs_record_id(r) == id && !fsch::fs_is_request(r)) out.push_back(r);
        return out;
    }
    std::vector<fsch::FsRecord> records() const { return decode(raw->messages()); }
    std::vector<fsch::FsRecord> for_id(std::uint32_t id) const { return answers(raw->messages(), id); }
    // Waits for the answer that ends request `id` (OK, ENTRIES, ERROR, or DATA with last, or the
    // byte count asked for).
    std::vector<fsch::FsRecord> await(std::uint32_t id, std::uint64_t want_bytes = 0) {
        const auto finished = [&](const Messages& messages) {
            std::uint64_t got = 0;
            for (const auto& r : answers(messages, id)) {
                if (const auto* d = std::get_if<fsch::DataAns>(&r)) {
                    got += d->data.size();
                    if (d->last || (want_bytes && got >= want_bytes) || (!want_bytes && d->data.empty())) return true;
                } else {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(raw->wait(finished)) << "no answer to request " << id;
        return for_id(id);
    }
    std::optional<std::uint8_t> error_of(std::uint32_t id) {
        for (const auto& r : await(id))
            if (const auto* e = std::get_if<fsch::ErrorAns>(&r)) return e->code;
        return std::nullopt;
    }
};

}  // namespace link_fs_fixture
