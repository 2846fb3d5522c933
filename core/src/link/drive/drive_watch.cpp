#include "core/src/link/drive/drive_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/src/base/log.hpp"

namespace velorn::core::link::drive {
namespace {

inline constexpr log::Target k_log{"core::link::drive"};

constexpr int k_full_scan_ms = 15000;
constexpr int k_settle_ms = 500;  // the disk service finishes its own view of a new mount

std::string device_name(const platform::VolumeFacts& v) {
    const std::string& from = !v.device.empty() ? v.device : v.handle;
    const auto slash = from.find_last_of('/');
    return slash == std::string::npos ? from : from.substr(slash + 1);
}

}  // namespace

std::string drive_id_for(const platform::VolumeFacts& volume) {
    std::string serial;
    for (const char c : volume.uuid) {
        if (c == '-') continue;
        serial.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (serial.empty()) serial = device_name(volume);
    if (serial.empty()) serial = "unknown";
    return "vol-" + serial;
}

std::vector<Drive> drives_from_volumes(const std::vector<platform::VolumeFacts>& volumes) {
    std::vector<Drive> out;
    for (const auto& v : volumes) {
        if (v.system || v.mount.empty()) continue;
        if (!v.removable && v.bus != "usb") continue;
        Drive d;
        d.id = drive_id_for(v);
        d.label = drive_label_for(v.label, device_name(v));
        d.root = v.mount;
        d.fs = v.fs;
        d.letter = v.handle;
        d.ro = v.read_only;
        d.key = VolumeKey{v.uuid, v.label, v.size, v.drive_serial};
        struct statvfs st {};
        if (::statvfs(v.mount.c_str(), &st) == 0) {
            d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
            d.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
            if (st.f_flag & ST_RDONLY) d.ro = true;
        }
        out.push_back(std::move(d));
    }
    return out;
}

DriveWatcher::DriveWatcher(std::shared_ptr<platform::Volumes> volumes, std::shared_ptr<DriveStore> store)
    : m_volumes(std::move(volumes)), m_store(std::move(store)), m_wake(::eventfd(0, EFD_CLOEXEC)) {}

DriveWatcher::~DriveWatcher() {
    stop();
    if (m_wake >= 0) ::close(m_wake);
}

bool DriveWatcher::round() {
    const auto ejects = m_store->ejects();
    auto scanned = m_volumes->scan();
    if (!scanned) {
        if (!m_logged_failure.exchange(true)) k_log.warn("link/drive: sürücüler okunamadı: {}", scanned.error().text());
        return false;
    }
    m_logged_failure = false;
    m_store->apply(drives_from_volumes(*scanned), ejects);
    return true;
}

Result<> DriveWatcher::start() {
    if (m_wake < 0) return fail(Error::from_errno(errno));
    std::lock_guard lock(m_thread_mutex);
    if (m_thread.joinable()) return {};
    std::weak_ptr<platform::Volumes> weak = m_volumes;
    m_store->set_ejector([weak](const Drive& d) -> std::optional<std::string> {
        auto volumes = weak.lock();
        if (!volumes) return "eject_failed";
        return volumes->eject(d.letter);
    });
    auto thread = NamedThread::spawn("link-drive-watch", [this] { loop(); });
    if (!thread) {
        k_log.warn("link/drive: izleyici başlatılamadı: {}", thread.error().text());
        return fail(thread.error());
    }
    m_thread = std::move(*thread);
    return {};
}

void DriveWatcher::stop() {
    std::lock_guard lock(m_thread_mutex);
    if (!m_thread.joinable()) return;
    m_stopping = true;
    const std::uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) k_log.warn("link/drive: izleyici uyandırılamadı");
    m_thread.join();
}

void DriveWatcher::loop() {
    // The mount table reports a change as POLLPRI on an open /proc/self/mountinfo.
    const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    while (!m_stopping) {
        round();
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {mounts, POLLPRI, 0}};
        const int n = ::poll(fds, mounts >= 0 ? 2 : 1, k_full_scan_ms);
        if (m_stopping) break;
        if (n > 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
            pollfd stop_only{m_wake, POLLIN, 0};
            ::poll(&stop_only, 1, k_settle_ms);
        }
    }
    if (mounts >= 0) ::close(mounts);
}

namespace {
std::mutex g_watch_mutex;
std::unique_ptr<DriveWatcher> g_watcher;  // guarded by g_watch_mutex
}  // namespace

void drive_watch_start(std::shared_ptr<platform::Volumes> volumes) {
    std::lock_guard lock(g_watch_mutex);
    if (g_watcher || !volumes) return;
    auto watcher = std::make_unique<DriveWatcher>(std::move(volumes), drive_store());
    if (watcher->start()) g_watcher = std::move(watcher);
}

void drive_watch_stop() {
    std::unique_ptr<DriveWatcher> watcher;
    {
        std::lock_guard lock(g_watch_mutex);
        watcher = std::move(g_watcher);
    }
    if (watcher) watcher->stop();
}

}  // namespace velorn::core::link::drive
