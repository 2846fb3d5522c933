#include "app/src/secure/area/file_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app/src/lib/command_register.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/secure/area/access.hpp"
#include "app/src/secure/area/temp_file.hpp"
#include "app/src/secure/area/storage_transfer.hpp"
#include "app/src/transfer/upload/resume_rec.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secure/area/command_helpers.hpp"
#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/texts.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/wipe_file.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::secure::area {

namespace {

namespace asio = boost::asio;
namespace cs = core::secure::area;
using core::secret_store::SecretText;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<cs::SecureState>;

struct Started {
    cs::Key32 master;
    std::uint64_t generation = 0;
    cs::SecureState::LockSignal on_lock;
    std::string api_base;
};

// The key with its generation and the signal of the next lock, then the service base.
Result<Started> start(cs::SecureState& st) {
    auto hold = VL_TRY(st.hold_key());
    Started s{hold.key, hold.generation, std::move(hold.on_lock), {}};
    s.api_base = VL_TRY(st.server_config());
    return s;
}

// The most bytes a stored file may have for `max_bytes` of plaintext: the exact bound is checked once
// the file is whole; this one (a little above it) stops the download while it streams.
std::uint64_t stored_size_cap(std::uint64_t max_bytes) {
    const auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    // L <= m + 16 * (L div 2^20) + 16 gives L <= (m + 16) * 65536 / 65535.
    const std::uint64_t m16 = sat_add(max_bytes, 16);
    return sat_add(m16, m16 / 65535 + 1);
}

Result<SecureTempFile> temp_file(lib::App& app, std::string_view tag) {
    return SecureTempFile(VL_TRY(cs::secure_temp_path(app.dirs().cache, tag)));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

asio::awaitable<CommandResult> fetch(CommandContext& ctx, State st, const std::string& token,
                                     std::string path, std::string wrapped_key, std::string enc_meta,
                                     std::optional<std::string> enc_oid, std::uint64_t max_bytes) {
    co_await after_sweep(ctx.app());
    auto started = start(*st);
    if (!started) co_return fail(started.error());
    auto tmp = temp_file(ctx.app(), "pv");
    if (!tmp) co_return fail(tmp.error());
    if (!cs::is_safe_api_path(path, cs::k_storage_prefix)) co_return cs::refuse(cs::text::bad_path);
    // Named, not a temporary of the co_await: g++ 12 can destroy such temporaries twice.
    const TransferBounds bounds{.on_lock = started->on_lock, .max_bytes = stored_size_cap(max_bytes)};
    SecretText bearer_token(token);  // named, as `bounds`
    auto downloaded =
        co_await download_to_file(started->api_base + path, std::move(bearer_token), tmp->path(), bounds);
    if (!downloaded) co_return fail(downloaded.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(tmp->path(), ec);
    if (ec) co_return fail(Error::from_errno(ec.value()));
    // Each chunk adds a 16-byte tag: a bound on the stored size before any decryption work.
    const auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    const std::uint64_t tags = (size / 1048576) > UINT64_MAX / 16 ? UINT64_MAX : 16 * (size / 1048576);
    if (size > sat_add(sat_add(max_bytes, tags), 16)) co_return cs::refuse("too_large");

    auto job = [master = started->master, wrapped_key, enc_meta, enc_oid, input = tmp->path()]() {
        auto plain = std::make_shared<cs::SecretBytes>();
        auto n = cs::decrypt_file_to_memory(master, wrapped_key, enc_meta, view_of(enc_oid), input, *plain);
        return n ? Result<std::shared_ptr<cs::SecretBytes>>(plain) : fail(n.error());
    };
    auto plain = co_await on_blocking<std::shared_ptr<cs::SecretBytes>>(std::move(job));
    if (!plain) co_return fail(plain.error());
    if ((*plain)->size() > max_bytes) co_return cs::refuse("too_large");
    if (auto current = st->key_if_current(started->generation); !current) co_return fail(current.error());
    tmp->wipe();
    // The page gets the bytes themselves. `plain` is wiped when it goes; the shell wipes the reply's copy
    // once the page has read it.
    const cs::SecretBytes& bytes = **plain;
    co_return lib::Reply::bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// "<name>.<16 hex>.vlpart": a download's partial plaintext.
bool is_part_name(std::string_view name) {
    constexpr std::string_view suffix = ".vlpart";
    if (!name.ends_with(suffix) || name.size() < suffix.size() + 17) return false;
    const auto hex = name.substr(name.size() - suffix.size() - 16, 16);
    if (name[name.size() - suffix.size() - 17] != '.') return false;
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the partial plaintexts in `folder` whose writer is gone (a crash's); blocking.
void remove_orphaned_parts(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (is_part_name(it->path().filename().native())) (void)core::fs::remove_orphaned_part(it->path());
    }
}

// Decrypts into the new partial file `out`, marked as this process's until it is moved to its name.
Result<std::uint64_t> decrypt_to_part(const cs::Key32& master, const std::string& wrapped_key,
                                      const std::string& enc_meta, const std::optional<std::string>& enc_oid,
                                      const std::filesystem::path& input, const std::filesystem::path& out) {
    remove_orphaned_parts(out.parent_path());
    const auto part = VL_TRY(cs::create_new_file(out));
    core::fs::mark_part_owner(part.fd());
    return cs::secure_decrypt_file(master, wrapped_key, enc_meta, view_of(enc_oid), input, part);
}

asio::awaitable<CommandResult> download(CommandContext& ctx, State st, const std::string& token,
                                        std::string path, std::string wrapped_key, std::string enc_meta,
                                        std::optional<std::string> enc_oid, std::string dest,
                                        std::optional<std::uint64_t> max_bytes) {
    co_await after_sweep(ctx.app());
    auto guard = ctx.app().states().get<pathguard::PathGuard>();
    if (!guard) co_return cs::refuse("Bu konuma erişim izni yok. Dosyayı ya da klasörü seçim penceresiyle seçin.");
    // Written into the folder the guard holds: a folder of the path swapped for a link later on
    // cannot redirect the plaintext.
    auto folder = guard->hold_new(dest);
    if (!folder && folder.error().os_errno != 0) co_return fail(Error::message("io: " + folder.error().text()));
    if (!folder) co_return fail(folder.error());
    auto started = start(*st);
    if (!started) co_return fail(started.error());
    auto tmp = temp_file(ctx.app(), "dl");
    if (!tmp) co_return fail(tmp.error());
    if (!cs::is_safe_api_path(path, cs::k_storage_prefix)) co_return cs::refuse(cs::text::bad_path);
    // A longer answer is not this file: it stops as it streams.
    auto stored = cs::secure_stored_bound(started->master, wrapped_key, enc_meta, view_of(enc_oid), max_bytes);
    if (!stored) co_return fail(stored.error());
    const TransferBounds bounds{.on_lock = started->on_lock, .max_bytes = *stored};  // named: see fetch
    SecretText bearer_token(token);  // named, as `bounds`
    auto downloaded =
        co_await download_to_file(started->api_base + path, std::move(bearer_token), tmp->path(), bounds);
    if (!downloaded) co_return fail(downloaded.error());
    if (auto current = st->key_if_current(started->generation); !current) co_return fail(current.error());
    const auto target = folder->io_path();
    if (!target.has_filename()) co_return cs::refuse("geçersiz hedef");
    SecureTempFile partial(target.parent_path() /
                           fmt::format("{}.{:016x}.vlpart", target.filename().string(), cs::random_u64()));
    auto job = [master = started->master, wrapped_key, enc_meta, enc_oid, input = tmp->path(), out = partial.path()]() {
        return decrypt_to_part(master, wrapped_key, enc_meta, enc_oid, input, out);
    };
    auto written = co_await on_blocking<std::uint64_t>(std::move(job));
    if (!written) co_return fail(written.error());
    if (auto current = st->key_if_current(started->generation); !current) co_return fail(current.error());
    // Held across the move: the mark goes only once the file is under its own name.
    core::fs::UniqueFd held(::open(partial.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (auto moved = cs::move_file(partial.path(), target); !moved) co_return fail(moved.error());
    core::fs::unmark_placed(held);
    co_return lib::Reply(lib::ReplyJson(*written));
}

bool valid_file_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

asio::awaitable<CommandResult> reencrypt_remote(CommandContext& ctx, State st, const std::string& token,
                                                std::string file_id, std::string file_name,
                                                std::string content_type, std::string oid,
                                                std::optional<std::uint64_t> max_bytes) {
    co_await after_sweep(ctx.app());
    auto hold = st->hold_key();
    if (!hold) co_return fail(hold.error());
    auto oid_bytes = cs::parse_oid(oid);
    if (!oid_bytes) co_return fail(oid_bytes.error());
    const auto generation = hold->generation;
    // The plain file is sealed whole: no more than the caller expects, nor than the format seals.
    const TransferBounds bounds{.on_lock = hold->on_lock,
                                .max_bytes = std::min(max_bytes.value_or(cs::k_max_sealed_plain), cs::k_max_sealed_plain)};
    auto api_base = st->server_config();
    if (!api_base) co_return fail(api_base.error());
    if (!valid_file_id(file_id)) co_return cs::refuse("geçersiz fileId");
    auto plain = temp_file(ctx.app(), "mi");
    if (!plain) co_return fail(plain.error());
    auto url = cs::storage_url(*api_base, "/storage/download/" + file_id);
    if (!url) co_return fail(url.error());
    SecretText bearer_token(token);  // named, as `bounds`
    auto downloaded = co_await download_to_file(*url, std::move(bearer_token), plain->path(), bounds);
    if (!downloaded) co_return fail(downloaded.error());
    auto sealed = temp_file(ctx.app(), "mo");
    if (!sealed) co_return fail(sealed.error());
    auto job = [key = hold->key, in = plain->path(), out = sealed->path(), content_type, o = *oid_bytes]() {
        return cs::secure_encrypt_file(key, in, out, content_type, o);
    };
    auto enc = co_await on_blocking<cs::EncryptedFile>(std::move(job));
    if (!enc) co_return fail(enc.error());
    plain->wipe();
    if (auto current = st->key_if_current(generation); !current) co_return fail(current.error());
    auto upload_url = cs::storage_url(*api_base, "/storage/upload?replaceFileId=" + file_id);
    if (!upload_url) co_return fail(upload_url.error());
    UploadRequest upload;
    upload.url = *upload_url;
    upload.token = SecretText(token);
    upload.headers.emplace_back(std::string("X-Vl-Encrypted"), std::string("1"));
    upload.headers.emplace_back(std::string("X-Vl-Wrapped-Key"), enc->wrapped_key);
    upload.headers.emplace_back(std::string("X-Vl-Enc-Meta"), enc->enc_meta);
    upload.headers.emplace_back(std::string("X-Vl-Enc-Oid"), enc->oid);
    upload.file_name = file_name;
    upload.file = sealed->path();
    upload.work_dir = ctx.app().dirs().cache;
    upload.bounds = bounds;
    auto answer = co_await upload_file(std::move(upload));
    if (!answer) co_return fail(answer.error());
    co_return lib::Reply(*answer);
}

// "geçersiz sorgu", "confirm_plaintext", "name_required", in this order.
Result<> check_move_out_query(std::string_view query) {
    static const std::set<std::string_view> keys = {"name", "fileId", "confirmPlain", "targetFolderId",
                                                    "deleteEncryptedHistory"};
    bool confirmed = false;
    bool named = false;
    std::size_t pos = 0;
    while (true) {
        const auto amp = query.find('&', pos);
        const auto seg = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const auto eq = seg.find('=');
        if (eq == std::string_view::npos || !keys.contains(seg.substr(0, eq))) return cs::refuse("geçersiz sorgu");
        const auto key = seg.substr(0, eq);
        const auto value = seg.substr(eq + 1);
        confirmed |= key == "confirmPlain" && value == "true";
        named |= key == "name" && !value.empty();
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    if (!confirmed) return cs::refuse("confirm_plaintext");
    if (!named) return cs::refuse("name_required");
    return {};
}

std::string percent_encode_segment(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
}

asio::awaitable<CommandResult> move_out(CommandContext& ctx, State st, const std::string& token,
                                        std::string file_id, std::string wrapped_key, std::string enc_meta,
                                        std::optional<std::string> enc_oid, std::string query,
                                        std::optional<std::uint64_t> max_bytes) {
    co_await after_sweep(ctx.app());
    auto started = start(*st);
    if (!started) co_return fail(started.error());
    if (auto q = check_move_out_query(query); !q) co_return fail(q.error());
    auto sealed = temp_file(ctx.app(), "xo");
    if (!sealed) co_return fail(sealed.error());
    auto url = cs::storage_url(started->api_base, "/storage/download/" + percent_encode_segment(file_id));
    if (!url) co_return fail(url.error());
    auto stored = cs::secure_stored_bound(started->master, wrapped_key, enc_meta, view_of(enc_oid), max_bytes);
    if (!stored) co_return fail(stored.error());
    const TransferBounds bounds{.on_lock = started->on_lock, .max_bytes = *stored};
    SecretText bearer_token(token);  // named, as `bounds`
    auto downloaded = co_await download_to_file(*url, std::move(bearer_token), sealed->path(), bounds);
    if (!downloaded) co_return fail(downloaded.error());
    auto plain = temp_file(ctx.app(), "xp");
    if (!plain) co_return fail(plain.error());
    auto meta = cs::secure_read_enc_meta(enc_meta);
    if (!meta) co_return fail(meta.error());
    auto job = [master = started->master, wrapped_key, enc_meta, enc_oid, in = sealed->path(), out = plain->path()]() {
        return cs::secure_decrypt_file(master, wrapped_key, enc_meta, view_of(enc_oid), in, out);
    };
    auto written = co_await on_blocking<std::uint64_t>(std::move(job));
    if (!written) co_return fail(written.error());
    sealed->wipe();
    // Only now may the plaintext leave this computer.
    if (auto current = st->key_if_current(started->generation); !current) co_return fail(current.error());
    UploadRequest upload;
    upload.url = started->api_base + "/secure-area/move-out?" + query;
    upload.token = SecretText(token);
    upload.content_type = meta->content_type;
    upload.file = plain->path();
    upload.work_dir = ctx.app().dirs().cache;
    upload.bounds = bounds;
    auto answer = co_await upload_file(std::move(upload));
    if (!answer) co_return fail(answer.error());
    co_return lib::Reply(*answer);
}

// An HTTP method token (RFC 9110), upper-cased.
std::optional<std::string> method_token(std::string_view method) {
    if (method.empty()) return std::nullopt;
    std::string out;
    for (char c : method) {
        const auto b = static_cast<unsigned char>(c);
        const bool tchar = std::isalnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!tchar) return std::nullopt;
        out.push_back(static_cast<char>(std::toupper(b)));
    }
    return out;
}

std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    for (char c : *header) {
        const auto b = static_cast<unsigned char>(c);
        if (c != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    std::string_view v = *header;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// The longest answer of the Secure Area API held in memory: its records (key envelopes, devices, item
// listings of some thousands of entries, each a few hundred bytes) stay far below; parsed, JSON takes
// some twenty times its text.
constexpr std::uint64_t k_api_answer_max_bytes = 8 * 1024 * 1024;

asio::awaitable<CommandResult> api(CommandContext& ctx, State st, const std::string& token,
                                   std::string method, std::string path,
                                   std::optional<nlohmann::ordered_json> body) {
    if (!cs::is_safe_api_path(path, cs::k_secure_area_prefix)) co_return cs::refuse("yalnız /secure-area uçları");
    auto base = st->server_config();
    if (!base) co_return fail(base.error());
    auto verb = method_token(method);
    if (!verb) co_return cs::refuse("yöntem");
    std::optional<std::pair<std::int64_t, std::string>> device;
    if (auto sync = ctx.app().states().get<core::sync::SyncState>()) {
        device = sync->with([](core::sync::SyncRecord& r) -> std::optional<std::pair<std::int64_t, std::string>> {
            if (!r.config.device_id || !r.config.device_key) return std::nullopt;
            return std::make_pair(*r.config.device_id, *r.config.device_key);
        });
    }
    core::net::HttpRequest req;
    req.method = *verb;
    req.url = *base + path;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (device) {
        req.headers.emplace_back("X-Sync-Device", std::to_string(device->first));
        req.headers.emplace_back("X-Sync-Key", device->second);
    }
    if (body) {
        req.body = body->dump();
        req.headers.emplace_back("Content-Type", "application/json");
    }
    req.timeout = std::chrono::seconds(60);
    req.max_body_in_memory = k_api_answer_max_bytes;
    auto client = core::net::service_http_client();
    if (!client) co_return fail(client.error());
    auto pending = (*client)->send(std::move(req));
    auto joined = co_await core::ctx::async_join(std::move(pending), asio::use_awaitable);
    if (!joined) co_return fail(Error::message(joined.error().what));
    if (!*joined && joined->error().code == "too_large") co_return cs::refuse("too_large");
    if (!*joined) co_return fail(joined->error());
    const auto& r = **joined;
    nlohmann::ordered_json out;
    out["status"] = r.status;
    auto parsed = parse_ordered_json_or_discarded(r.body);
    out["body"] = parsed.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(parsed);
    const auto retry = retry_after_seconds(r.header("retry-after"));
    out["retryAfter"] = retry ? nlohmann::ordered_json(*retry) : nlohmann::ordered_json(nullptr);
    co_return lib::Reply(out);
}

// The most of a resume record the sweep reads: records are a few hundred bytes. One larger is not
// read, and keeps every file of the uploads.
constexpr std::uint64_t k_max_resume_record_bytes = std::uint64_t{1} << 20;

// The folder opened for the sweep when it is this user's own (one left open is narrowed first), else
// none: a link in its place would lead the wipes into the folder it names. Everything after is done
// relative to the descriptor, so a link swapped in meanwhile is not followed either.
core::fs::UniqueFd open_sweepable(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return core::fs::UniqueFd();
    core::fs::make_private_dir(dir);
    core::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return core::fs::UniqueFd();
    return fd;
}

// The names in the folder `dirfd`, in directory order; false when the listing failed part way (the
// names listed before the failure are there).
bool names_in(int dirfd, std::vector<std::string>& names) {
    core::fs::UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return false;
    (void)fd.release();  // the stream owns it now
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const bool whole = errno == 0;
    ::closedir(dir);
    return whole;
}

std::filesystem::file_time_type changed_at(const struct stat& st) {
    using namespace std::chrono;
    const auto since = duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
    return file_clock::from_sys(system_clock::time_point(since));
}

}  // namespace

void secure_temp_sweep(const std::filesystem::path& cache_dir, std::filesystem::file_time_type run_start,
                       TempSweep mode) {
    if (cache_dir.empty()) return;
    const bool sign_out = mode == TempSweep::SignOut;
    std::set<std::filesystem::path> kept;
    // Set when a record could not be read whole: any file of the uploads may then be one it names.
    bool keep_uploads = false;
    // A listing that fails part way ends that folder's pass, never the sweep, whose end the file
    // commands wait for.
    const core::fs::UniqueFd uploads = open_sweepable(cache_dir / "uploads");
    const core::fs::UniqueFd secure = open_sweepable(cache_dir / "secure");
    if (uploads.valid() && !sign_out) {
        std::vector<std::string> names;
        // Records that could not all be read may keep any file: the next start sweeps.
        if (!names_in(uploads.get(), names)) return;
        for (const auto& name : names) {
            if (name.find(".resume.") == std::string::npos) continue;
            // Read only as a regular file: a pipe in a record's place would hold the sweep, and every
            // file command waiting for it, until something wrote to it.
            const core::fs::UniqueFd named(::openat(uploads.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!named.valid()) continue;
            const auto fd = core::fs::reopen_regular(named.get(), O_RDONLY);
            if (!fd) continue;
            // Read no further than a record goes: a huge file under a record's name would be taken
            // into memory whole.
            const auto text = core::fs::read_up_to(fd->get(), k_max_resume_record_bytes);
            if (!text) {
                keep_uploads = true;
                continue;
            }
            if (auto rec = transfer::upload::read_resume_rec(*text)) kept.insert(rec->path);
        }
    }
    for (const char* folder : {"secure", "uploads"}) {
        const bool in_uploads = std::string_view(folder) == "uploads";
        const int dirfd = in_uploads ? uploads.get() : secure.get();
        if (dirfd < 0 || (in_uploads && keep_uploads)) continue;
        std::vector<std::string> names;
        (void)names_in(dirfd, names);
        for (const auto& name : names) {
            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (sign_out) {
                if (in_uploads || transfer::upload::upload_work_name(name))
                    (void)core::fs::wipe_and_unlink_at(dirfd, name.c_str());
                continue;
            }
            if (kept.contains(cache_dir / folder / name)) continue;
            if (in_uploads && name.ends_with(".resume.json")) continue;
            if (changed_at(st) >= run_start) continue;
            (void)core::fs::wipe_and_unlink_at(dirfd, name.c_str());
        }
    }
}

void register_file_commands(lib::CommandTable& t) {
    const auto state = lib::state<cs::SecureState>("state");
    lib::add_async(t, "secure_fetch", fetch, state, lib::secret_arg("token"), arg<std::string>("path"),
                   arg<std::string>("wrappedKey"), arg<std::string>("encMeta"),
                   arg<std::optional<std::string>>("encOid"), arg<std::uint64_t>("maxBytes"));
    lib::add_async(t, "secure_download", download, state, lib::secret_arg("token"), arg<std::string>("path"),
                   arg<std::string>("wrappedKey"), arg<std::string>("encMeta"),
                   arg<std::optional<std::string>>("encOid"), arg<std::string>("dest"),
                   arg<std::optional<std::uint64_t>>("maxBytes"));
    lib::add_async(t, "secure_reencrypt_remote", reencrypt_remote, state, lib::secret_arg("token"),
                   arg<std::string>("fileId"), arg<std::string>("fileName"), arg<std::string>("contentType"),
                   arg<std::string>("oid"), arg<std::optional<std::uint64_t>>("maxBytes"));
    lib::add_async(t, "secure_move_out", move_out, state, lib::secret_arg("token"),
                   arg<std::string>("fileId"), arg<std::string>("wrappedKey"), arg<std::string>("encMeta"),
                   arg<std::optional<std::string>>("encOid"), arg<std::string>("query"),
                   arg<std::optional<std::uint64_t>>("maxBytes"));
    lib::add_async(t, "secure_api", api, state, lib::secret_arg("token"), arg<std::string>("method"),
                   arg<std::string>("path"), arg<std::optional<nlohmann::ordered_json>>("body"));
}

}  // namespace velorn::app::secure::area
