#pragma once
// SFTP (version 3) on one SSH connection: a session channel, the "sftp" subsystem, then the requests
// the file browser uses. Every call blocks and must come from the session's thread. Failures carry the
// text the user sees: a fixed prefix and the description, which for a refusal by the server is the
// status name, ": " and the server's message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"
#include "core/src/fs/free_space.hpp"
#include "core/src/ssh/connection.hpp"
#include "core/src/ssh/request_watch.hpp"

namespace velorn::core::ssh {

struct SftpEntry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::uint32_t permissions = 0;
    bool has_mtime = false;        // the server sent a modification time
    bool has_permissions = false;  // the server sent permissions

    nlohmann::ordered_json to_json() const;
};

// The name of an SFTP status code ("No such file", ...), or "" for a code without one.
std::string_view sftp_status_name(std::uint32_t code);

// What one folder listing may hold: a server could send entries without end.
using SftpListLimits = ListingLimits;

// How far the transfer under way has come, for a reader on another thread: bytes the server accepted
// (an upload) or written to the part file (a download), of `total` when the size is known (0 when not).
struct SftpProgress {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> running{false};
};

class SftpClient {
  public:
    // Failures: "Kanal açılamadı: {}", "SFTP subsystem hatası: {}", "SFTP başlatılamadı: {}". A request
    // the server leaves unanswered for `request_limit` fails with the description "Timeout", and the
    // connection is cut (request_watch.hpp).
    static Result<std::unique_ptr<SftpClient>> open(std::unique_ptr<Connection> connection,
                                                    std::chrono::milliseconds request_limit = k_sftp_request_limit);
    ~SftpClient();

    // The entries in the server's order, without ".", ".." and names that are empty or hold a "/".
    // "Listelenemedi: {}"; past the limits "Listelenemedi: klasörde çok fazla girdi".
    Result<std::vector<SftpEntry>> list(const std::string& path, SftpListLimits limits = {});
    // The same entries handed to `take` one by one as they are read; `take` answering false ends the
    // listing there, successfully, with nothing more read.
    Result<> list_each(const std::string& path, const std::function<bool(SftpEntry)>& take,
                       SftpListLimits limits = {});
    Result<std::string> realpath(const std::string& path);         // "Yol çözülemedi: {}"
    Result<> mkdir(const std::string& path);                       // "Klasör oluşturulamadı: {}"
    Result<> remove(const std::string& path, bool is_dir);         // "Silinemedi: {}"
    Result<> rename(const std::string& from, const std::string& to);  // "Yeniden adlandırılamadı: {}"
    // The attributes of `path`, links followed. "Bilgi alınamadı: {}".
    Result<SftpEntry> stat(const std::string& path);
    // The attributes of `path` itself: a link is a link. "Bilgi alınamadı: {}".
    Result<SftpEntry> lstat(const std::string& path);

    // Reads a remote file from its start in pieces (several requests in flight), each handed to `sink`,
    // until its end or until `sink` answers false. Memory: the pieces in flight, never the file.
    // `size_at_start`, when given, gets the size the file had when opened (none when not told). An end
    // of the file before that size fails unless the server then tells a size no larger than what came.
    // "Dosya açılamadı: {}", "Okuma hatası: {}".
    Result<> read_file(const std::string& remote, const std::function<bool(std::string_view)>& sink,
                       std::optional<std::uint64_t>* size_at_start = nullptr);
    // Creates or empties the remote file and writes `bytes` to it. "Dosya oluşturulamadı: {}",
    // "Yazma hatası: {}".
    Result<> write_bytes(const std::string& remote, std::string_view bytes);

    // Streams a local file to the server in pieces, creating or emptying the remote file; `progress`,
    // when given, follows it. "Yerel dosya okunamadı: {}", "Dosya oluşturulamadı: {}", "Yazma hatası: {}".
    Result<> upload(const std::filesystem::path& local, const std::string& remote, SftpProgress* progress = nullptr);

    // Streams a remote file into a new hidden sibling of `local`, then moves it to `local` without ever
    // replacing something there ("exists"). A failure leaves no local file; part files that killed
    // downloads left beside `local` are removed first (download_part.hpp). A file longer than
    // `max_bytes` fails as soon as its bytes pass it (code "too_large"). `may_write`, when given, is
    // asked for each piece's size before it is written; false fails the download the same way. Every
    // few MiB the free space under the part file is looked at (core/src/fs/free_space.hpp): while the
    // file is within the size it had when opened, the rest of that size and a small reserve must fit;
    // past it (a file that grows, or tells no size), below `min_free_bytes` free the download fails as
    // a full disk would, so that no remote file fills the disk.
    // "Dosya açılamadı: {}", "Okuma hatası: {}", "Diske yazılamadı: {}".
    Result<> download(const std::string& remote, const std::filesystem::path& local,
                      std::optional<std::uint64_t> max_bytes = std::nullopt,
                      const std::function<bool(std::uint64_t)>& may_write = {},
                      std::uint64_t min_free_bytes = core::fs::k_free_space_floor, SftpProgress* progress = nullptr);

    // Any thread: stops a transfer under way and every later one; while a transfer runs, the connection
    // is cut so that a request waiting for the server returns at once. The transfer fails with code
    // "cancelled"; a download leaves no file behind.
    void cancel();

    struct Impl;

  private:
    explicit SftpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velorn::core::ssh
