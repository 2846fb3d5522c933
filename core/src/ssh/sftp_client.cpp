#include "core/src/ssh/sftp_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/fs/free_space.hpp"
#include "core/src/fs/move_held.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/fs/write_behind.hpp"
#include "core/src/ssh/connection_impl.hpp"
#include "core/src/ssh/download_part.hpp"
#include "core/src/ssh/sftp_write_window.hpp"

namespace velorn::core::ssh {

namespace {
inline constexpr log::Target k_log{"core::ssh::sftp"};
inline constexpr std::uint32_t k_piece = 64 * 1024;  // per read or write request
inline constexpr std::size_t k_reads_in_flight = 16;
// How the library introduces the server's message; dropped, the status name stands in for it.
inline constexpr std::array<std::string_view, 2> k_server_prefixes = {"SFTP server: ", "SFTP server : "};

std::string os_text(int err) { return Error::from_errno(err).text(); }

Error failure(std::string_view prefix, const std::string& description) {
    return Error::message(fmt::format("{}{}", prefix, description));
}

Error cancelled() { return Error{"cancelled", {}, {}, 0}; }

struct AttrGuard {
    sftp_attributes attr = nullptr;
    ~AttrGuard() {
        if (attr) sftp_attributes_free(attr);
    }
};

// What the attributes say; the name is the entry's own (empty for a stat answer).
SftpEntry entry_of(const sftp_attributes_struct& attr) {
    SftpEntry e;
    e.name = attr.name ? attr.name : "";
    const auto flags = attr.flags;
    if (flags & SSH_FILEXFER_ATTR_SIZE) e.size = attr.size;
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        e.mtime = attr.mtime;
        e.has_mtime = true;
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        e.permissions = attr.permissions;
        e.has_permissions = true;
        e.is_dir = (e.permissions & 0xF000u) == 0x4000u;
    }
    return e;
}

struct FileGuard {
    sftp_file file = nullptr;
    ~FileGuard() {
        if (file) sftp_close(file);  // a failure to close is ignored
    }
};
}  // namespace

std::string_view sftp_status_name(std::uint32_t code) {
    static constexpr std::array<std::string_view, 9> k_names = {
        "Ok", "Eof", "No such file", "Permission denied", "Failure", "Bad message", "No connection",
        "Connection lost", "Operation unsupported"};
    return code < k_names.size() ? k_names[code] : std::string_view{};
}

nlohmann::ordered_json SftpEntry::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["is_dir"] = is_dir;
    j["size"] = size;
    j["mtime"] = mtime;
    j["permissions"] = permissions;
    return j;
}

struct SftpClient::Impl {
    std::unique_ptr<Connection> connection;
    ssh_channel channel = nullptr;  // owned by `sftp` once that exists
    sftp_session sftp = nullptr;
    // Set by cancel() from another thread; the socket stays open until the connection is released.
    std::atomic<bool> cancelled{false};
    std::atomic<int> transfers{0};  // under way on the session's thread
    int socket = -1;
    std::unique_ptr<RequestWatch> watch;  // ends before the connection it cuts

    ~Impl() {
        if (sftp) {
            sftp_free(sftp);
        } else if (channel) {
            ssh_channel_free(channel);
        }
    }
    ssh_session session() { return connection->impl().session; }
    // The library's text of a failed call, or "Timeout" when the watch cut the connection or the
    // library's own wait ran out (the call answered "again").
    std::string describe_io(int rc) {
        if ((watch && watch->fired()) || rc == SSH_AGAIN) return "Timeout";
        return ssh_get_error(session());
    }

    // What the last failed request says: a refusal by the server as its status name and message, a
    // failure of the connection underneath as "I/O: ...", anything else in the library's words.
    std::string describe() {
        if (watch && watch->fired()) return "Timeout";
        ssh_session s = session();
        std::string message = ssh_get_error(s);
        const int kind = ssh_get_error_code(s);
        if (kind == SSH_FATAL) return "I/O: " + message;
        if (kind == SSH_REQUEST_DENIED) {
            const auto name = sftp_status_name(static_cast<std::uint32_t>(sftp_get_error(sftp)));
            if (!name.empty()) {
                for (auto prefix : k_server_prefixes) {
                    if (message.starts_with(prefix)) {
                        message.erase(0, prefix.size());
                        break;
                    }
                }
                return fmt::format("{}: {}", name, message);
            }
        }
        return message;
    }

    // A written file's close is the server's last word on its bytes (a disk that filled, a quota): a
    // refused close fails the write.
    Result<> close_written(FileGuard& guard) {
        if (sftp_close(std::exchange(guard.file, nullptr)) == SSH_OK) return {};
        if (cancelled) return fail(ssh::cancelled());
        return fail(failure("Yazma hatası: ", describe()));
    }
};

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SftpClient::~SftpClient() = default;

Result<std::unique_ptr<SftpClient>> SftpClient::open(std::unique_ptr<Connection> connection,
                                                     std::chrono::milliseconds request_limit) {
    auto impl = std::make_unique<Impl>();
    impl->connection = std::move(connection);
    ssh_session s = impl->session();
    impl->socket = ssh_get_fd(s);
    impl->watch = VL_TRY(RequestWatch::start(impl->socket, request_limit));
    RequestWatch::Scope wait(*impl->watch);
    impl->channel = ssh_channel_new(s);
    if (!impl->channel)
        return fail(Error::message(fmt::format("Kanal açılamadı: {}", impl->describe_io(SSH_ERROR))));
    if (const int rc = ssh_channel_open_session(impl->channel); rc != SSH_OK)
        return fail(Error::message(fmt::format("Kanal açılamadı: {}", impl->describe_io(rc))));
    if (const int rc = ssh_channel_request_subsystem(impl->channel, "sftp"); rc != SSH_OK)
        return fail(Error::message(fmt::format("SFTP subsystem hatası: {}", impl->describe_io(rc))));
    impl->sftp = sftp_new_channel(s, impl->channel);
    if (!impl->sftp) return fail(Error::message(fmt::format("SFTP başlatılamadı: {}", ssh_get_error(s))));
    if (sftp_init(impl->sftp) != SSH_OK)
        return fail(Error::message(fmt::format("SFTP başlatılamadı: {}", impl->describe())));
    return std::unique_ptr<SftpClient>(new SftpClient(std::move(impl)));
}

void SftpClient::cancel() {
    if (m_impl->cancelled.exchange(true)) return;
    // Only a transfer may be waiting for the server; an idle session still says goodbye when released.
    // A transfer that starts after this sees the flag (both sides use sequentially consistent order).
    if (m_impl->transfers.load() > 0 && m_impl->socket >= 0) ::shutdown(m_impl->socket, SHUT_RDWR);
}

namespace {
// Counts a transfer under way, so that cancel() knows to cut the connection.
struct TransferMark {
    std::atomic<int>& count;
    explicit TransferMark(std::atomic<int>& c) : count(c) { ++count; }
    ~TransferMark() { --count; }
    TransferMark(const TransferMark&) = delete;
    TransferMark& operator=(const TransferMark&) = delete;
};
}  // namespace

Result<std::vector<SftpEntry>> SftpClient::list(const std::string& path, SftpListLimits limits) {
    std::vector<SftpEntry> out;
    VL_TRY(list_each(
        path,
        [&](SftpEntry e) {
            out.push_back(std::move(e));
            return true;
        },
        limits));
    return out;
}

Result<> SftpClient::list_each(const std::string& path, const std::function<bool(SftpEntry)>& take,
                               SftpListLimits limits) {
    constexpr std::string_view prefix = "Listelenemedi: ";
    // A listing may go on as long as a transfer (a server may send its names one at a time, each in
    // time): a cancel cuts it as it cuts one.
    TransferMark under_way(m_impl->transfers);
    if (m_impl->cancelled) return fail(cancelled());
    RequestWatch::Scope wait(*m_impl->watch);
    sftp_dir dir = sftp_opendir(m_impl->sftp, path.c_str());
    if (!dir) return fail(m_impl->cancelled ? cancelled() : failure(prefix, m_impl->describe()));
    ListingTally tally(limits);
    std::size_t left_out = 0;
    while (true) {
        if (m_impl->cancelled) {
            sftp_closedir(dir);
            return fail(cancelled());
        }
        AttrGuard a{sftp_readdir(m_impl->sftp, dir)};
        if (!a.attr) break;
        wait.renew();
        const std::string name = a.attr->name ? a.attr->name : "";
        if (name == "." || name == "..") continue;
        if (!tally.add(name.size())) {
            sftp_closedir(dir);
            return fail(failure(prefix, "klasörde çok fazla girdi"));
        }
        // An entry's name is one name: a path from the server would lead a caller joining it elsewhere.
        // Left out, it still counts: a listing of such names alone must end too.
        if (name.empty() || name.find('/') != std::string::npos) {
            ++left_out;
            continue;
        }
        if (!take(entry_of(*a.attr))) {
            sftp_closedir(dir);
            return {};
        }
    }
    const bool complete = sftp_dir_eof(dir) == 1;
    std::string description = complete ? std::string() : m_impl->describe();
    sftp_closedir(dir);
    if (!complete) return fail(m_impl->cancelled ? cancelled() : failure(prefix, description));
    if (left_out > 0) k_log.warn("sftp: sunucu {} klasöründe ad olmayan {} girdi gönderdi; listelenmedi", path, left_out);
    return {};
}

Result<std::string> SftpClient::realpath(const std::string& path) {
    RequestWatch::Scope wait(*m_impl->watch);
    char* resolved = sftp_canonicalize_path(m_impl->sftp, path.c_str());
    if (!resolved) return fail(failure("Yol çözülemedi: ", m_impl->describe()));
    std::string out = resolved;
    ssh_string_free_char(resolved);
    return out;
}

Result<> SftpClient::mkdir(const std::string& path) {
    // 0777 leaves the mode to the server's umask, as a request without attributes would.
    RequestWatch::Scope wait(*m_impl->watch);
    if (sftp_mkdir(m_impl->sftp, path.c_str(), 0777) != 0)
        return fail(failure("Klasör oluşturulamadı: ", m_impl->describe()));
    return {};
}

Result<> SftpClient::remove(const std::string& path, bool is_dir) {
    RequestWatch::Scope wait(*m_impl->watch);
    const int rc = is_dir ? sftp_rmdir(m_impl->sftp, path.c_str()) : sftp_unlink(m_impl->sftp, path.c_str());
    if (rc != 0) return fail(failure("Silinemedi: ", m_impl->describe()));
    return {};
}

Result<> SftpClient::rename(const std::string& from, const std::string& to) {
    RequestWatch::Scope wait(*m_impl->watch);
    if (sftp_rename(m_impl->sftp, from.c_str(), to.c_str()) != 0)
        return fail(failure("Yeniden adlandırılamadı: ", m_impl->describe()));
    return {};
}

namespace {
// Marks a transfer's progress as running from its start (its counts at zero) to its end.
struct ProgressRun {
    SftpProgress* p;
    explicit ProgressRun(SftpProgress* progress) : p(progress) {
        if (!p) return;
        p->done = 0;
        p->total = 0;
        p->running = true;
    }
    ~ProgressRun() {
        if (p) p->running = false;
    }
    ProgressRun(const ProgressRun&) = delete;
    ProgressRun& operator=(const ProgressRun&) = delete;
};
}  // namespace

Result<> SftpClient::upload(const std::filesystem::path& local, const std::string& remote, SftpProgress* progress) {
    const ProgressRun run(progress);
    constexpr std::string_view local_prefix = "Yerel dosya okunamadı: ";
    // Regular files only: a pipe's open would wait for a writer and hold the session.
    auto opened = fs::open_regular(local);
    if (!opened) {
        if (!opened.error().not_regular()) return fail(failure(local_prefix, os_text(opened.error().os_errno)));
        std::error_code ec;
        if (std::filesystem::is_directory(local, ec)) return fail(failure(local_prefix, os_text(EISDIR)));
        return fail(failure(local_prefix, "not a regular file"));
    }
    const fs::UniqueFd fd = std::move(*opened);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(failure(local_prefix, os_text(errno)));
    if (progress) progress->total = static_cast<std::uint64_t>(st.st_size);

    // 0666 leaves the mode of a new file to the server's umask, as a request without attributes would.
    TransferMark under_way(m_impl->transfers);
    if (m_impl->cancelled) return fail(cancelled());
    RequestWatch::Scope wait(*m_impl->watch);
    FileGuard file{sftp_open(m_impl->sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)};
    if (!file.file) return fail(m_impl->cancelled ? cancelled() : failure("Dosya oluşturulamadı: ", m_impl->describe()));
    // Several writes in flight: on a link with delay, waiting for each answer would leave it idle.
    auto written = sftp_write_file_pipelined(m_impl->sftp, file.file, fd.get(),
                                             {.stop = &m_impl->cancelled,
                                              .wait = &wait,
                                              .acknowledged = progress ? &progress->done : nullptr});
    if (!written && m_impl->cancelled) return fail(cancelled());
    if (!written && m_impl->watch->fired()) return fail(failure("Yazma hatası: ", "Timeout"));
    if (!written) {
        const auto& f = written.error();
        if (f.kind == SftpWriteFailure::Kind::Local) return fail(failure(local_prefix, f.description));
        return fail(failure("Yazma hatası: ", f.description));
    }
    // Every write was answered before the above returned: what is left is the close's answer.
    return m_impl->close_written(file);
}

namespace {
bool write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

Result<> SftpClient::read_file(const std::string& remote, const std::function<bool(std::string_view)>& sink,
                               std::optional<std::uint64_t>* size_at_start) {
    TransferMark under_way(m_impl->transfers);
    if (m_impl->cancelled) return fail(cancelled());
    RequestWatch::Scope wait(*m_impl->watch);
    FileGuard file{sftp_open(m_impl->sftp, remote.c_str(), O_RDONLY, 0)};
    if (!file.file) return fail(m_impl->cancelled ? cancelled() : failure("Dosya açılamadı: ", m_impl->describe()));

    // Reads stay in flight so the link is never idle; they are answered in order.
    struct Request {
        int id;
        std::uint64_t offset;
    };
    std::deque<Request> in_flight;
    // Reads stop one piece past the size the file had at the start, so that at most one asks beyond
    // its end; a file that changes meanwhile is still read to its end, only slower.
    std::optional<std::uint64_t> size;
    if (AttrGuard a{sftp_fstat(file.file)}; a.attr && (a.attr->flags & SSH_FILEXFER_ATTR_SIZE)) size = a.attr->size;
    if (size_at_start) *size_at_start = size;
    std::uint64_t next_offset = 0;
    std::uint64_t taken = 0;
    std::vector<char> buf(k_piece);
    std::optional<Error> error;

    auto issue = [&]() -> bool {
        const int id = sftp_async_read_begin(file.file, k_piece);
        if (id < 0) return false;
        in_flight.push_back({id, next_offset});
        next_offset += k_piece;
        return true;
    };
    auto drain = [&] {
        while (!in_flight.empty()) {
            (void)sftp_async_read(file.file, buf.data(), k_piece, static_cast<std::uint32_t>(in_flight.front().id));
            in_flight.pop_front();
        }
    };

    while (!error) {
        if (m_impl->cancelled) {
            error = cancelled();
            break;
        }
        while (in_flight.size() < k_reads_in_flight && (in_flight.empty() || !size || next_offset <= *size)) {
            if (!issue()) {
                error = failure("Okuma hatası: ", m_impl->describe());
                break;
            }
        }
        if (error) break;
        const Request req = in_flight.front();
        in_flight.pop_front();
        const int n = sftp_async_read(file.file, buf.data(), k_piece, static_cast<std::uint32_t>(req.id));
        wait.renew();
        if (n < 0) {
            error = failure("Okuma hatası: ", m_impl->describe());
            break;
        }
        if (n == 0) {
            // The server's end of the file before the size it told at the start is an end only when the
            // file has shrunk to it meanwhile; otherwise the file is cut short and nothing of it is whole.
            if (size && taken < *size) {
                drain();
                AttrGuard now{sftp_fstat(file.file)};
                if (!now.attr || !(now.attr->flags & SSH_FILEXFER_ATTR_SIZE))
                    error = failure("Okuma hatası: ", m_impl->describe());
                else if (now.attr->size > taken)
                    error = failure("Okuma hatası: ", fmt::format("dosya {} baytta bitti, sunucuya göre {} bayt",
                                                                  taken, now.attr->size));
            }
            break;
        }
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
        taken += static_cast<std::uint64_t>(n);
        if (static_cast<std::uint32_t>(n) < k_piece) {
            // A short answer: the reads after it asked for the wrong places. Start again from here.
            drain();
            next_offset = taken;
            if (sftp_seek64(file.file, taken) != 0) error = failure("Okuma hatası: ", m_impl->describe());
        }
    }
    drain();
    if (error && m_impl->cancelled) return fail(cancelled());
    if (error) return fail(*error);
    return {};
}

Result<> SftpClient::download(const std::string& remote, const std::filesystem::path& local,
                              std::optional<std::uint64_t> max_bytes,
                              const std::function<bool(std::uint64_t)>& may_write, std::uint64_t min_free_bytes,
                              SftpProgress* progress) {
    constexpr std::string_view disk_prefix = "Diske yazılamadı: ";
    const ProgressRun run(progress);
    // What an earlier download of this target left when its process was killed can never be resumed.
    remove_orphaned_download_parts(local);
    // The part file is made with the first piece (or at the end of an empty file), so a remote file
    // that cannot be opened leaves nothing behind.
    std::optional<std::pair<fs::UniqueFd, std::filesystem::path>> temp;
    std::optional<Error> disk;
    struct Cleanup {
        std::optional<std::pair<fs::UniqueFd, std::filesystem::path>>* temp;
        bool keep = false;
        ~Cleanup() {
            if (*temp && !keep) ::unlink((*temp)->second.c_str());
        }
    } cleanup{&temp};
    auto made = [&]() -> bool {
        if (temp) return true;
        auto created = create_download_part(local);
        if (!created) {
            disk = failure(disk_prefix, created.error().text());
            return false;
        }
        temp.emplace(std::move(*created));
        return true;
    };
    std::uint64_t written = 0;
    fs::FreeSpaceLooks looks;
    fs::WriteBehind behind;
    std::optional<std::uint64_t> size;
    auto read = read_file(remote, [&](std::string_view piece) {
        if (max_bytes && piece.size() > *max_bytes - written) {
            disk = Error{"too_large", {}, fmt::format("Okuma hatası: dosya {} bayttan büyük", *max_bytes), 0};
            return false;
        }
        if (may_write && !may_write(piece.size())) {
            disk = Error{"too_large", {}, "Okuma hatası: yer yok", 0};
            return false;
        }
        if (!made()) return false;
        // A remote file may never end: past the size it had when opened nothing bounds it, and it stops
        // where a full disk would stop it, only sooner.
        std::optional<std::uint64_t> to_come;
        if (size && written + piece.size() <= *size) to_come = *size - written;
        if (looks.due(written) && fs::room_short(temp->first.get(), to_come, min_free_bytes)) {
            disk = failure(disk_prefix, os_text(ENOSPC));
            return false;
        }
        written += piece.size();
        if (progress) {
            if (size) progress->total = *size;
            progress->done = written;
        }
        if (write_all(temp->first.get(), piece.data(), piece.size())) {
            behind.wrote(temp->first.get(), written);
            return true;
        }
        disk = failure(disk_prefix, os_text(errno));
        return false;
    }, &size);
    if (!read) return fail(read.error());  // the part file goes with `cleanup`
    if (disk || !made()) return fail(*disk);
    if (::fsync(temp->first.get()) != 0) return fail(failure(disk_prefix, os_text(errno)));
    // The file written is the one put in place, whatever its part's name holds by now.
    if (auto moved = fs::move_held(temp->first.get(), temp->second, local); !moved) {
        if (moved.error().os_errno == EEXIST) return fail(Error::message("exists"));
        if (moved.error().not_regular()) return fail(failure(disk_prefix, "parça dosyası değişti"));
        return fail(failure(disk_prefix, os_text(moved.error().os_errno)));
    }
    cleanup.keep = true;
    // Unmarked only under its own name: a crash before the move leaves a marked part.
    fs::unmark_placed(temp->first);
    return {};
}

Result<SftpEntry> SftpClient::stat(const std::string& path) {
    RequestWatch::Scope wait(*m_impl->watch);
    AttrGuard a{sftp_stat(m_impl->sftp, path.c_str())};
    if (!a.attr) return fail(failure("Bilgi alınamadı: ", m_impl->describe()));
    return entry_of(*a.attr);
}

Result<SftpEntry> SftpClient::lstat(const std::string& path) {
    RequestWatch::Scope wait(*m_impl->watch);
    AttrGuard a{sftp_lstat(m_impl->sftp, path.c_str())};
    if (!a.attr) return fail(failure("Bilgi alınamadı: ", m_impl->describe()));
    return entry_of(*a.attr);
}

Result<> SftpClient::write_bytes(const std::string& remote, std::string_view bytes) {
    TransferMark under_way(m_impl->transfers);
    if (m_impl->cancelled) return fail(cancelled());
    RequestWatch::Scope wait(*m_impl->watch);
    // 0666 leaves the mode of a new file to the server's umask, as a request without attributes would.
    FileGuard file{sftp_open(m_impl->sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)};
    if (!file.file) return fail(m_impl->cancelled ? cancelled() : failure("Dosya oluşturulamadı: ", m_impl->describe()));
    while (!bytes.empty()) {
        const auto n = sftp_write(file.file, bytes.data(), std::min<std::size_t>(bytes.size(), k_piece));
        if (n <= 0) {
            if (m_impl->cancelled) return fail(cancelled());
            return fail(failure("Yazma hatası: ", n == 0 ? std::string("no bytes written") : m_impl->describe()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        wait.renew();
    }
    return m_impl->close_written(file);
}

}  // namespace velorn::core::ssh
