#include "app/src/ext/secure_session/session.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext::secure_session {
namespace {

std::int64_t wall_seconds(const Clock& c) {
    return std::chrono::duration_cast<std::chrono::seconds>(c.wall().time_since_epoch()).count();
}

}  // namespace

void ExtSecureSession::discard() {
    std::map<std::string, SecureSessionFile> gone;
    {
        std::lock_guard lock(files_mutex);
        gone.swap(files);
    }
    // The contents are zeroed as the buffers go.
    gone.clear();
    store.clear();
}

std::uint64_t secure_session_content_serial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

SyncResult<std::shared_ptr<ExtSecureSession>> secure_session_access(core::secure::area::SecureState& state,
                                                                    const std::string& ext_id) {
    auto session = std::dynamic_pointer_cast<ExtSecureSession>(state.session());
    if (!session) return sync_files::sync_fail("secure_session", "Güvenli oturum kapalı");
    if (session->ext_id != ext_id) return sync_files::sync_fail("secure_session", "Bu oturum başka bir uygulamaya ait");
    if (!state.key_if_current(session->generation)) {
        secure_session_drop(state, session);
        return sync_files::sync_fail("secure_locked", "Güvenli Alan kilitlendi; oturum kapandı");
    }
    return session;
}

void secure_session_drop(core::secure::area::SecureState& state, const std::shared_ptr<ExtSecureSession>& session) {
    state.drop_session_if(session.get());
    session->discard();
}

void secure_session_replace(core::secure::area::SecureState& state, std::shared_ptr<ExtSecureSession> session) {
    if (auto held = std::dynamic_pointer_cast<ExtSecureSession>(state.set_session(std::move(session))))
        held->discard();
}

void secure_session_close(core::secure::area::SecureState& state) {
    if (auto held = std::dynamic_pointer_cast<ExtSecureSession>(state.set_session(nullptr))) held->discard();
}

std::string secure_session_new_handle() { return "vls_" + random_hex_id(); }

std::string secure_session_now(const Clock& clock) { return sync_files::utc_stamp(wall_seconds(clock)); }

std::string secure_session_expires_at(const Clock& clock) {
    return sync_files::utc_stamp(wall_seconds(clock) + k_expiry_seconds);
}

nlohmann::ordered_json secure_session_record(const SecureSessionFile& file, const Clock& clock) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["fileId"] = file.file_id;
    j["name"] = file.name;
    j["size"] = static_cast<std::uint64_t>(file.content.size());
    j["contentType"] = file.content_type;
    j["folderId"] = file.folder_id ? nlohmann::ordered_json(*file.folder_id) : nlohmann::ordered_json(nullptr);
    j["version"] = file.version;
    j["encrypted"] = false;
    j["secure"] = true;
    j["updatedAt"] = file.updated_at;
    j["mode"] = file.mode;
    j["contribution"] = file.contribution;
    j["expiresAt"] = secure_session_expires_at(clock);
    return j;
}

bool secure_name_valid(std::string_view name) { return sync_files::sync_name_valid(name); }

std::optional<std::string> secure_name_filter(std::optional<std::string> name) {
    if (!name || !secure_name_valid(*name)) return std::nullopt;
    return name;
}

std::string secure_http_error_text(long status, std::string_view body) {
    const auto j = parse_json_or_discarded(body);
    if (j.is_object()) {
        auto it = j.find("error");
        if (it == j.end()) it = j.find("message");
        if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    return "HTTP " + std::to_string(status);
}

std::string secure_conflict_copy_name(std::string_view name, const std::tm& local) {
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);
    const std::string mark = std::string(" (çakışma ") + stamp + ")";
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= 12)
        return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
    return std::string(name) + mark;
}

}  // namespace velorn::app::ext::secure_session
