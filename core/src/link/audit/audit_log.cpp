#include "core/src/link/audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/link/start/link_core_start.hpp"

namespace velorn::core::link::audit {
namespace {

constexpr log::Target k_log{"velorn_core::link::audit"};

std::mutex& audit_mutex() {
    static std::mutex m;
    return m;
}

// The lines of `text`: a line ends at a line feed, without a carriage return before it; a final line
// without a line feed counts. Lines are bytes: a damaged line travels as it is and never stops a trim.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string joined_from(const std::vector<std::string_view>& lines, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        out.append(lines[i]);
        out.push_back('\n');
    }
    return out;
}

// The newer half of the lines (the larger half for an odd count), each ending in a line feed.
std::string newer_half(std::string_view text) {
    const auto lines = lines_of(text);
    return joined_from(lines, lines.size() / 2);
}

// The log's own file, opened for appending: a regular file under its name, made when missing, and
// readable by the user alone (it says who used this device and how). A link, pipe or anything else put
// under the name is moved aside first, so no record goes through it to another file or into a reader
// that is not the log.
Result<fs::UniqueFd> open_log(const std::filesystem::path& path) {
    constexpr int flags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW;
    auto fd = fs::open_or_create_regular(AT_FDCWD, path.c_str(), flags, 0600);
    if (!fd && fd.error().not_regular()) {
        auto moved = fs::move_aside_corrupt(path);
        if (!moved) return fail(moved.error());
        k_log.warn("link denetim: {} düzenli dosya değildi, kenara alındı: {}", path.filename().string(),
                   moved->string());
        fd = fs::open_or_create_regular(AT_FDCWD, path.c_str(), flags, 0600);
    }
    if (!fd) {
        if (fd.error().not_regular()) return fail(Error{"io", path.string() + ": not a regular file", {}, EINVAL});
        return fail(Error::from_errno(fd.error().os_errno));
    }
    // A log an earlier version left readable by others becomes the user's alone.
    struct stat st{};
    if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd->get(), st.st_mode & 0700);
    return std::move(*fd);
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// What an over-limit log keeps: the newer half of its lines. A log far past the limit (it never grows
// so by itself) is not read whole: only the whole lines of its last half limit are kept.
Result<std::string> trimmed_log(int fd, std::uint64_t size) {
    if (size <= k_audit_read_bound) return newer_half(VL_TRY(read_at(fd, 0, size)));
    const std::uint64_t tail = k_audit_limit / 2;
    const std::string text = VL_TRY(read_at(fd, size - tail, tail));
    const auto first = text.find('\n');  // the line cut by the tail's start goes
    if (first == std::string::npos) return std::string();
    return joined_from(lines_of(std::string_view(text).substr(first + 1)), 0);
}

// Appends `line` as one whole line: a failed write is cut back off, and a line a crash left unfinished
// is ended first, so that neither swallows the record after it.
Result<> append_line(fs::UniqueFd fd, const std::string& line) {
    const auto close_with = [&fd](int err) -> Result<> {
        (void)fd.close();
        return fail(Error::from_errno(err));
    };
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return close_with(errno);
    std::string text;
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return close_with(errno);
    if (last != '\n') text.push_back('\n');
    text.append(line);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (done > 0) (void)::ftruncate(fd.get(), st.st_size);
            return close_with(err);
        }
        done += static_cast<std::size_t>(n);
    }
    return fd.close();
}

}  // namespace

std::string normalise_reason(std::string_view reason) {
    if (reason.empty() || reason.size() > 40) return "other";
    for (char c : reason)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "other";
    return std::string(reason);
}

std::string_view scope_name(ConsentScope scope) {
    static constexpr std::string_view k_names[] = {"input", "screen", "audio", "files",
                                                   "mic",   "drive",  "shell", "tunnel"};
    return k_names[static_cast<std::size_t>(scope)];
}

std::string_view chan_kind_name(std::uint8_t kind) {
    static constexpr std::string_view k_names[] = {"input",  "input", "clip",  "files",  "fs",
                                                   "screen", "audio", "mic",   "cursor", "bulk",
                                                   "usbip",  "shell", "tunnel"};
    return kind < std::size(k_names) ? k_names[kind] : "input";
}

std::string_view link_path_name(std::uint8_t path) {
    static constexpr std::string_view k_names[] = {"host", "srflx", "relay", "ws", "bulk", "lan_direct"};
    return path < std::size(k_names) ? k_names[path] : "host";
}

std::string write_audit_record(const AuditRecord& r) {
    nlohmann::ordered_json j;
    j["at"] = r.at;
    j["event"] = r.event;
    if (r.device_id) j["deviceId"] = *r.device_id;
    if (!r.name.empty()) j["name"] = r.name;
    if (r.scope) j["scope"] = scope_name(*r.scope);
    if (r.purpose != 0) j["purpose"] = chan_kind_name(r.purpose);
    if (!r.via.empty()) j["via"] = r.via;
    if (!r.result.empty()) j["result"] = r.result;
    if (r.path != 255) j["path"] = link_path_name(r.path);
    if (!r.reason.empty()) j["reason"] = normalise_reason(r.reason);
    if (r.count != 0) j["count"] = r.count;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<> audit_write(const std::filesystem::path& folder, const AuditRecord& record) {
    std::lock_guard lock(audit_mutex());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    const auto target = folder / k_audit_file;
    auto fd = VL_TRY(open_log(target));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (static_cast<std::uint64_t>(st.st_size) > k_audit_limit) {
        auto kept = trimmed_log(fd.get(), static_cast<std::uint64_t>(st.st_size));
        (void)fd.close();
        if (!kept) return fail(kept.error());
        VL_TRY(fs::core_write_file_atomic(target, *kept));
        fd = VL_TRY(open_log(target));
    }
    return append_line(std::move(fd), write_audit_record(record) + "\n");
}

Result<AuditLines> read_audit_log(const std::filesystem::path& folder) {
    AuditLines out;
    std::string text;
    {
        std::lock_guard lock(audit_mutex());
        auto read = fs::read_state_file(folder / k_audit_file);
        if (!read) {
            if (read.error().code == "not_found") return out;
            return fail(read.error());
        }
        text = std::move(*read);
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            auto parsed = parse_json(line);
            if (parsed && parsed->is_object()) {
                out.records.push_back(std::move(*parsed));
            } else {
                ++out.skipped;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

void audit_link_event(AuditRecord record) {
    auto folder = start::link_data_folder();
    if (!folder) {
        k_log.info("link denetim (dizin yok): {}", write_audit_record(record));
        return;
    }
    if (auto written = audit_write(*folder, record); !written)
        k_log.warn("link denetim yazılamadı: {}", written.error().text());
}

}  // namespace velorn::core::link::audit
