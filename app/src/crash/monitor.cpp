#include "app/src/crash/monitor.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/src/crash/catchers.hpp"
#include "app/src/crash/time.hpp"
#include "app/src/lib/product.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/private_dir.hpp"
#include "platform/include/fault_catcher.hpp"

namespace velorn::app::crash {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr log::Target k_log{"app_lib::crash"};

std::optional<std::uint64_t> u64_of(const ojson& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

std::optional<std::string> string_of(const ojson& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string compact_report(const ojson& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CrashMonitor::CrashMonitor(Options options)
    : m_options(std::move(options)),
      m_store(m_options.data_folder ? std::optional<fs::path>(*m_options.data_folder / "crash") : std::nullopt) {
    if (!m_options.clock) m_options.clock = &SystemClock::instance();
}

CrashMonitor::~CrashMonitor() {
    uninstall_crash_catchers(*this);
    {
        std::lock_guard lock(m_beat_mutex);
        m_stop = true;
    }
    m_beat_cv.notify_all();
    if (m_heartbeat.joinable()) m_heartbeat.join();
}

std::uint64_t CrashMonitor::now_ms() const {
    const auto ms = m_options.clock->unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> CrashMonitor::env(const char* name) const {
    if (m_options.env) return m_options.env(name);
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void CrashMonitor::add_breadcrumb(std::string cat, std::string msg) {
    m_breadcrumbs.add(std::move(cat), std::move(msg), now_ms());
}

void CrashMonitor::start() {
    if (!m_store.folder() || !m_session.empty()) return;
    core::fs::make_private_dir(*m_store.folder());
    m_start_ms = now_ms();
    m_session = new_random_id();
    // A link or another user's folder in the crash folder's place is not this application's: nothing in
    // it is judged, removed or written over.
    if (m_store.folder_usable()) {
        remove_staged_reports();
        judge_previous();
    }
    write_crash_session();
    if (!m_options.heartbeat) return;
    if (auto beat = NamedThread::spawn("crash-heartbeat", [this] { heartbeat_loop(); }))
        m_heartbeat = std::move(*beat);
    else
        k_log.warn("crash: kalp atışı başlatılamadı: {}", beat.error().text());
}

ojson CrashMonitor::session_record(std::uint64_t now) const {
    auto text_env = [&](const char* name) {
        auto v = env(name);
        return v && is_utf8(*v) ? *v : std::string();
    };
    bool hidden = false;
    for (const auto& a : m_options.args) hidden = hidden || a == "--hidden";
    ojson r;
    r["session"] = m_session.empty() ? ojson(nullptr) : ojson(m_session);
    r["startedMs"] = m_session.empty() ? ojson(nullptr) : ojson(m_start_ms);
    r["beatMs"] = now;
    r["appVersion"] = lib::k_product_version;
    r["pid"] = static_cast<std::uint64_t>(::getpid());
    r["hidden"] = hidden;
    r["gpu"] = !env("WEBKIT_DISABLE_DMABUF_RENDERER").has_value();
    r["loginSession"] = text_env("XDG_SESSION_ID");
    r["sessionType"] = text_env("XDG_SESSION_TYPE");
    r["desktop"] = text_env("XDG_CURRENT_DESKTOP");
    r["breadcrumbs"] = m_breadcrumbs.copy();
    return r;
}

void CrashMonitor::write_crash_session() {
    if (!m_store.folder()) return;
    std::lock_guard lock(m_record_mutex);
    if (m_exiting.load() || !m_store.folder_usable()) return;
    const std::string text = compact_report(session_record(now_ms()));
    (void)core::fs::core_write_file_atomic(*m_store.folder() / "running", text, core::fs::FileMode::Private);
}

void CrashMonitor::mark_clean_exit() {
    std::lock_guard lock(m_record_mutex);
    m_exiting.store(true);
    if (!m_store.folder_usable()) return;
    std::error_code ec;
    fs::remove(*m_store.folder() / "running", ec);
}

void CrashMonitor::rearm() {
    {
        std::lock_guard lock(m_record_mutex);
        m_exiting.store(false);
    }
    write_crash_session();
}

void CrashMonitor::heartbeat_loop() {
    auto wait = std::chrono::milliseconds(k_heartbeat_first_ms);
    std::unique_lock lock(m_beat_mutex);
    for (;;) {
        if (m_beat_cv.wait_for(lock, wait, [this] { return m_stop; })) return;
        lock.unlock();
        write_crash_session();
        lock.lock();
        wait = std::chrono::milliseconds(k_heartbeat_period_ms);
    }
}

void CrashMonitor::remove_staged_reports() {
    // A fault handler ended while it wrote leaves its staged report behind; nothing else removes it.
    std::error_code ec;
    fs::directory_iterator it(*m_store.folder(), ec);
    std::vector<fs::path> staged;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(k_native_staging_prefix)) staged.push_back(it->path());
    }
    for (const auto& p : staged) {
        std::error_code rec;
        fs::remove(p, rec);
    }
}

void CrashMonitor::judge_previous() {
    const fs::path folder = *m_store.folder();
    const auto text = read_text(folder / "running");
    if (!text) return;
    const ojson prev = parse_ordered_json_or_discarded(*text);
    if (prev.is_discarded()) return;

    const std::string prev_session = string_of(prev, "session").value_or("");
    bool reported = false;
    if (!prev_session.empty()) {
        // The previous run's own report is among the newest: it was written as that run ended, and
        // nothing writes here between its end and this start. Only as many as the quotas keep are
        // read, so a folder another program filled with thousands of files is not read whole.
        for (const auto& path : m_store.newest_pending(k_judged_reports)) {
            const auto body_text = read_text(path);
            if (!body_text) continue;
            const std::string& body = *body_text;
            if (body.find(prev_session) != std::string::npos &&
                (body.find("\"panic\"") != std::string::npos ||
                 body.find("\"native_crash\"") != std::string::npos)) {
                reported = true;
                break;
            }
        }
    }

    const auto exit_via = string_of(prev, "exit");
    std::string current_login = env("XDG_SESSION_ID").value_or("");
    if (!is_utf8(current_login)) current_login.clear();
    const char* skip = nullptr;
    if (exit_via && *exit_via != "atexit") {
        skip = "düzgün kapanış işaretli";
    } else if (auto login = string_of(prev, "loginSession"); login && !login->empty() && *login != current_login) {
        std::error_code ec;
        const auto& sessions = m_options.systemd_sessions;
        // A login session id never names a path of its own.
        const bool plain = login->find('/') == std::string::npos && *login != "." && *login != "..";
        if (fs::is_directory(sessions, ec) && plain && !fs::exists(sessions / *login, ec)) {
            skip = "giriş oturumu kapandı (oturumdan çıkış)";
        }
    }
    if (skip) {
        k_log.info("crash: önceki oturum raporlanmadı: {}", skip);
        return;
    }

    const auto started = u64_of(prev, "startedMs");
    const auto beat = u64_of(prev, "beatMs").value_or(0);
    const std::uint64_t base = started.value_or(0);
    const std::uint64_t up_ms = beat > base ? beat - base : 0;
    const char* message = nullptr;
    if (exit_via && *exit_via == "atexit") {
        message = "Uygulama olay döngüsü dışında exit() ile kapandı (ekran bağlantısı koptu / GTK-Wayland hatası)";
    } else if (!started || up_ms < k_heartbeat_first_ms) {
        message = "Uygulama açılışta beklenmedik şekilde kapandı";
    } else {
        message = "Uygulama beklenmedik şekilde kapandı";
    }
    if (prev_session.empty() || reported || !m_store.reporting_enabled()) return;

    const std::string prev_version = string_of(prev, "appVersion").value_or(std::string(lib::k_product_version));
    const std::uint64_t now = now_ms();
    const auto& facts = platform::os_facts();
    ojson context;
    context["session"] = prev_session;
    context["uptimeSec"] = up_ms / 1000;
    context["heartbeatSec"] = k_heartbeat_period_ms / 1000;
    context["exitVia"] = prev.contains("exit") ? prev["exit"] : ojson("unknown");
    context["sinceLastBeatSec"] = now > beat ? (now - beat) / 1000 : 0;
    context["updatedSince"] = prev_version != lib::k_product_version;
    for (const char* key : {"hidden", "gpu", "sessionType", "desktop"}) {
        if (prev.contains(key)) context[key] = prev[key];
    }
    ojson report;
    report["kind"] = "abnormal_exit";
    report["platform"] = facts.platform;
    report["osVersion"] = facts.os_version;
    report["arch"] = facts.arch;
    report["appVersion"] = prev_version;
    report["message"] = message;
    report["stack"] = "";
    report["breadcrumbs"] = prev.contains("breadcrumbs") ? prev["breadcrumbs"] : ojson::array();
    report["context"] = std::move(context);
    report["installId"] = m_store.read_install_id();
    report["occurredAt"] = format_utc_millis(beat);
    m_store.save_pending_report(compact_report(report));
}

}  // namespace velorn::app::crash
