#include "core/src/kvm/session/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::kvm::session {
namespace {

std::mutex g_audit_mutex;

// The newer half of the lines of `bytes`, cut at a line break; no decoding, so any byte passes.
std::string newer_half(const std::string& bytes) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && i + 1 < bytes.size()) starts.push_back(i + 1);
    const std::size_t lines = starts.size();
    const std::size_t keep = lines / 2;
    if (keep == 0) return {};
    return bytes.substr(starts[lines - keep]);
}

// The log's text; "not_found" when there is none. A pipe, device or link under its name is not read.
Result<std::string> audit_text(const std::filesystem::path& path) {
    auto fd = fs::open_regular(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        if (fd.error().os_errno == ENOENT) return fail("not_found", path.string());
        if (fd.error().not_regular()) return fail(Error{"io", path.string() + ": not a regular file", {}, EINVAL});
        return fail(Error::from_errno(fd.error().os_errno));
    }
    return kvm_audit_tail(fd->get());
}

// The file's last byte is not a line break.
bool ends_mid_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

template <class T>
bool audit_member(const nlohmann::json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (!it->is_number_unsigned()) return false;
    } else {
        if (!it->is_number_integer()) return false;
        if (it->is_number_unsigned() && it->template get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
    }
    out = it->template get<T>();
    return true;
}

}  // namespace

Result<std::string> kvm_audit_tail(int fd) {
    // The size is only where to start: the file may grow meanwhile, so the read keeps its own tail.
    struct stat st {};
    bool cut = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > k_audit_read_max) {
        if (::lseek(fd, st.st_size - static_cast<off_t>(k_audit_read_max), SEEK_SET) < 0)
            return fail(Error::from_errno(errno));
        cut = true;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno));
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // Dropped in large steps, so the text is moved once per bound read.
        if (bytes.size() >= 2 * k_audit_read_max) {
            bytes.erase(0, bytes.size() - k_audit_read_max);
            cut = true;
        }
    }
    if (bytes.size() > k_audit_read_max) {
        bytes.erase(0, bytes.size() - k_audit_read_max);
        cut = true;
    }
    if (cut) {
        const auto nl = bytes.find('\n');
        bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
    }
    return bytes;
}

AuditRow kvm_audit_row(std::string event, std::string role, std::int64_t device_id, std::string name,
                       std::string reason, std::uint64_t secs, std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return AuditRow{ms < 0 ? 0 : ms, std::move(event), std::move(role), device_id, std::move(name),
                    std::move(reason), secs, "relay"};
}

std::string kvm_audit_line(const AuditRow& row) {
    nlohmann::ordered_json j = {{"at", row.at},           {"event", row.event}, {"role", row.role},
                                {"deviceId", row.device_id}, {"name", row.name}, {"reason", row.reason},
                                {"secs", row.secs},       {"mode", row.mode}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<> kvm_audit_append(const std::filesystem::path& dir, const AuditRow& row) {
    const auto path = dir / k_audit_file;
    std::lock_guard lock(g_audit_mutex);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > k_audit_max_bytes) {
        auto bytes = audit_text(path);
        if (!bytes) return fail(bytes.error());
        if (auto written = fs::core_write_file_atomic(path, newer_half(*bytes)); !written) return written;
    }
    auto fd = fs::open_or_create_regular(AT_FDCWD, path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
    if (!fd) return fail("io", "kvm: denetim kaydı yazılamadı");
    std::string line;
    // A line cut off by an earlier failed write ends where this row starts, so both stay readable.
    if (ends_mid_line(fd->get())) line += '\n';
    line += kvm_audit_line(row) + '\n';
    std::string_view left = line;
    while (!left.empty()) {
        const auto n = ::write(fd->get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("io", "kvm: denetim kaydı yazılamadı");
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!fd->close()) return fail("io", "kvm: denetim kaydı yazılamadı");
    return {};
}

std::vector<AuditRow> kvm_audit_rows_read(std::string_view text) {
    std::vector<AuditRow> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto parsed = parse_json(line, DuplicateKeys::Refuse);
        if (!parsed || !parsed->is_object()) continue;
        const auto& obj = *parsed;
        if (!obj.contains("at") || !obj.contains("event")) continue;
        AuditRow row;
        if (audit_member(obj, "at", row.at) && audit_member(obj, "event", row.event) &&
            audit_member(obj, "role", row.role) && audit_member(obj, "deviceId", row.device_id) &&
            audit_member(obj, "name", row.name) && audit_member(obj, "reason", row.reason) &&
            audit_member(obj, "secs", row.secs) && audit_member(obj, "mode", row.mode))
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<AuditRow> kvm_audit_latest(const std::filesystem::path& dir, std::optional<std::size_t> limit) {
    std::string text;
    {
        std::lock_guard lock(g_audit_mutex);
        auto read = audit_text(dir / k_audit_file);
        if (read) text = std::move(*read);
    }
    auto rows = kvm_audit_rows_read(text);
    std::reverse(rows.begin(), rows.end());
    rows.resize(std::min(rows.size(), std::min<std::size_t>(limit.value_or(100), 1000)));
    return rows;
}

}  // namespace velorn::core::kvm::session
