#include "app/src/transfer/upload/resume_rec.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/transfer/digest.hpp"
#include "core/src/transfer/weak_canonical.hpp"

namespace velorn::app::transfer::upload {

namespace fs = std::filesystem;

std::string write_resume_rec(const ResumeRec& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["uploadId"] = r.upload_id;
    j["path"] = r.path;
    j["fileName"] = r.file_name;
    j["size"] = r.size;
    j["chunkSize"] = r.chunk_size;
    j["totalChunks"] = r.total_chunks;
    j["apiBase"] = r.api_base;
    j["folderId"] = r.folder_id ? nlohmann::ordered_json(*r.folder_id) : nlohmann::ordered_json(nullptr);
    j["keep"] = r.keep;
    auto headers = nlohmann::ordered_json::array();
    for (const auto& [n, v] : r.extra_headers) headers.push_back({n, v});
    j["extraHeaders"] = headers;
    if (r.mtime_ns) j["mtimeNs"] = *r.mtime_ns;
    if (r.dev) j["dev"] = *r.dev;
    if (r.ino) j["ino"] = *r.ino;
    if (r.kid) j["kid"] = *r.kid;
    if (r.mac) j["mac"] = *r.mac;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

Error bad_record(std::string_view what) { return Error::message(std::string(what)); }

Result<std::string> req_text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return fail(bad_record(std::string("missing field `") + key + "`"));
    if (!it->is_string()) return fail(bad_record(std::string("invalid type for `") + key + "`"));
    return it->get<std::string>();
}

Result<std::uint64_t> req_u64(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return fail(bad_record(std::string("missing field `") + key + "`"));
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        return fail(bad_record(std::string("invalid type for `") + key + "`"));
    }
    return it->get<std::uint64_t>();
}

bool upload_id_ok(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

std::uint64_t chunks_for(std::uint64_t size, std::uint64_t chunk) { return size / chunk + (size % chunk ? 1 : 0); }

// The encrypted copy of a staged upload, directly in the secure folder.
bool secure_work_file(const ResumeEnv& env, const fs::path& canonical) {
    if (!upload_work_name(canonical.filename().native())) return false;
    const fs::path folder = env.cache_dir / "secure";
    const auto secure = core::transfer::weak_canonicalize(folder);
    return canonical.parent_path() == (secure ? *secure : folder);
}

// A staging file of the program (directly in the uploads folder, or an encrypted work file), or a
// kept user file the MAC or a grant vouches for.
bool resume_path_allowed(const ResumeEnv& env, const ResumeRec& rec, const fs::path& uploads, MacVerdict verdict) {
    const auto canonical = core::transfer::weak_canonicalize(fs::path(rec.path));
    if (!canonical) return false;
    if (rec.keep) {
        if (verdict == MacVerdict::Verified) return true;
        return env.access && env.access->check(rec.path).has_value();
    }
    if (secure_work_file(env, *canonical)) return true;
    std::error_code ec;
    const fs::path folder = fs::canonical(uploads, ec);
    return canonical->parent_path() == (ec ? uploads : folder) && !canonical->native().ends_with(".resume.json");
}

}  // namespace

bool upload_work_name(std::string_view name) {
    if (name.size() != 19 || !name.starts_with("up-")) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool chunk_size_ok(std::uint64_t size, std::uint64_t chunk) {
    return chunk >= 1 && chunk <= k_max_chunk_size && chunks_for(size, chunk) <= k_max_chunk_count;
}

Result<ResumeRec> read_resume_rec(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return fail(Error::message(parsed.error().text()));
    const auto& j = *parsed;
    if (!j.is_object()) return fail(bad_record("not an object"));
    ResumeRec r;
    r.id = VL_TRY(req_text(j, "id"));
    r.upload_id = VL_TRY(req_text(j, "uploadId"));
    r.path = VL_TRY(req_text(j, "path"));
    r.file_name = VL_TRY(req_text(j, "fileName"));
    r.size = VL_TRY(req_u64(j, "size"));
    r.chunk_size = VL_TRY(req_u64(j, "chunkSize"));
    r.total_chunks = VL_TRY(req_u64(j, "totalChunks"));
    r.api_base = VL_TRY(req_text(j, "apiBase"));
    if (auto it = j.find("folderId"); it != j.end() && !it->is_null()) {
        const auto folder = json_int64(*it);
        if (!folder) return fail(bad_record("invalid type for `folderId`"));
        r.folder_id = *folder;
    }
    if (auto it = j.find("keep"); it != j.end()) {
        if (!it->is_boolean()) return fail(bad_record("invalid type for `keep`"));
        r.keep = it->get<bool>();
    }
    if (auto it = j.find("extraHeaders"); it != j.end()) {
        if (!it->is_array()) return fail(bad_record("invalid type for `extraHeaders`"));
        for (const auto& p : *it) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string()) {
                return fail(bad_record("invalid type for `extraHeaders`"));
            }
            r.extra_headers.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
        }
    }
    if (auto it = j.find("mtimeNs"); it != j.end()) {
        const auto ns = json_int64(*it);
        if (!ns) return fail(bad_record("invalid type for `mtimeNs`"));
        r.mtime_ns = *ns;
    }
    for (auto [key, slot] : {std::pair{"dev", &r.dev}, std::pair{"ino", &r.ino}}) {
        if (j.contains(key)) *slot = VL_TRY(req_u64(j, key));
    }
    for (auto [key, slot] : {std::pair{"kid", &r.kid}, std::pair{"mac", &r.mac}}) {
        if (auto it = j.find(key); it != j.end()) {
            if (!it->is_string()) return fail(bad_record(std::string("invalid type for `") + key + "`"));
            *slot = it->get<std::string>();
        }
    }
    return r;
}

const ResumeKey& resume_key() {
    static const ResumeKey key = [] {
        ResumeKey k;
        random_fill(k.key);
        std::array<std::uint8_t, 8> id{};
        random_fill(id);
        k.kid = to_hex(id);
        return k;
    }();
    return key;
}

std::string resume_rec_mac(const ResumeRec& rec) {
    ResumeRec copy = rec;
    copy.mac.reset();
    return core::transfer::hmac_sha256_hex(resume_key().key, write_resume_rec(copy));
}

MacVerdict verify_resume_mac(std::string_view kid, const ResumeRec& rec) {
    if (!rec.kid || !rec.mac || *rec.kid != kid) return MacVerdict::Unverifiable;
    return core::transfer::equal_constant_time(*rec.mac, resume_rec_mac(rec)) ? MacVerdict::Verified
                                                                               : MacVerdict::Mismatch;
}

HeaderPairs extra_vl_headers(const HeaderPairs& headers) {
    HeaderPairs out;
    for (const auto& [name, value] : headers) {
        if (name.size() < 5) continue;
        std::string head = name.substr(0, 5);
        for (char& c : head) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        if (head == "x-vl-") out.emplace_back(name, value);
    }
    return out;
}

Result<fs::path> uploads_dir(const ResumeEnv& env) {
    if (env.cache_dir.empty()) return fail(Error::message("önbellek klasörü bulunamadı"));
    const fs::path dir = env.cache_dir / "uploads";
    // Copies of the user's files and records naming them: the user's alone.
    core::fs::make_private_dir(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return dir;
}

bool valid_upload_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

Result<fs::path> resume_rec_path(const ResumeEnv& env, std::string_view id) {
    if (!valid_upload_id(id)) return fail(Error::message("geçersiz id"));
    const fs::path dir = VL_TRY(uploads_dir(env));
    return dir / (std::string(id) + ".resume.json");
}

Result<> check_resume_rec(const ResumeEnv& env, std::string_view id, const ResumeRec& rec) {
    if (rec.id != id) return fail(Error::message("geçersiz kayıt"));
    if (!upload_id_ok(rec.upload_id)) return fail(Error::message("geçersiz kayıt"));
    if (!env.is_service_host || !env.is_service_host(rec.api_base)) {
        return fail(Error::message("izin verilmeyen yükleme adresi"));
    }
    if (!chunk_size_ok(rec.size, rec.chunk_size)) return fail(Error::message("geçersiz parça boyutu"));
    const bool chunks_ok = rec.total_chunks == std::max<std::uint64_t>(1, chunks_for(rec.size, rec.chunk_size));
    if (!chunks_ok) return fail(Error::message("geçersiz parça sayısı"));
    const MacVerdict verdict = verify_resume_mac(resume_key().kid, rec);
    if (verdict == MacVerdict::Mismatch) return fail(Error::message("geçersiz kayıt"));
    const fs::path uploads = VL_TRY(uploads_dir(env));
    if (!resume_path_allowed(env, rec, uploads, verdict)) return fail(Error::message("geçersiz kayıt yolu"));
    return {};
}

Result<ResumeRec> load_resume_rec(const ResumeEnv& env, std::string_view id) {
    const fs::path file = VL_TRY(resume_rec_path(env, id));
    auto text = core::fs::read_state_file(file);
    if (!text) return fail(Error::message("kayıt yok"));
    auto rec = VL_TRY(read_resume_rec(*text));
    VL_TRY(check_resume_rec(env, id, rec));
    return rec;
}

void save_resume_rec(const ResumeEnv& env, ResumeRec& rec) {
    rec.kid = resume_key().kid;
    rec.mac.reset();
    rec.mac = resume_rec_mac(rec);
    auto file = resume_rec_path(env, rec.id);
    if (!file) return;
    (void)core::fs::write_state_file(*file, write_resume_rec(rec), core::fs::FileMode::Private);
}

std::vector<ResumeRec> list_resumable_uploads(const ResumeEnv& env) {
    std::vector<ResumeRec> out;
    auto dir = uploads_dir(env);
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return out;
    static constexpr std::string_view k_suffix = ".resume.json";
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= k_suffix.size() || !name.ends_with(k_suffix)) continue;
        const std::string id = name.substr(0, name.size() - k_suffix.size());
        auto text = core::fs::read_state_file(entry.path());
        if (!text) continue;
        auto rec = read_resume_rec(*text);
        if (!rec || !check_resume_rec(env, id, *rec)) continue;
        std::error_code exists_ec;
        if (!fs::exists(fs::status(rec->path, exists_ec))) continue;
        out.push_back(std::move(*rec));
    }
    return out;
}

void remove_same_file(const fs::path& path, std::optional<std::uint64_t> dev, std::optional<std::uint64_t> ino) {
    if (dev && ino) {
        struct stat there {};
        if (::lstat(path.c_str(), &there) != 0) return;
        if (static_cast<std::uint64_t>(there.st_dev) != *dev || static_cast<std::uint64_t>(there.st_ino) != *ino) return;
    }
    ::unlink(path.c_str());
}

void discard_upload_local(const ResumeEnv& env, const ResumeRec& rec) {
    if (!rec.keep) remove_same_file(rec.path, rec.dev, rec.ino);
    auto file = resume_rec_path(env, rec.id);
    if (!file) return;
    if (auto text = core::fs::read_state_file(*file)) {
        if (auto there = read_resume_rec(*text); there && there->upload_id != rec.upload_id) return;
    }
    std::error_code ec;
    fs::remove(*file, ec);
}

}  // namespace velorn::app::transfer::upload
