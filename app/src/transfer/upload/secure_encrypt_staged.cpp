#include "app/src/transfer/upload/secure_encrypt_staged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::app::transfer::upload {

namespace fs = std::filesystem;
using Answer = Result<nlohmann::ordered_json>;

namespace {

Answer failed(Error e) { return Answer(std::unexpected(std::move(e))); }

// Puts the plain entry back, reopened for appending; dropped when it cannot be reopened or is no
// longer a regular file (a pipe put in a kept file's place would hold the blocking pool), and wiped
// when a sign-out came meanwhile.
void restore(SecureArea& secure, UploadState& state, const std::string& id, const StagedUpload& old) {
    auto fd = core::fs::open_regular(old.path, old.keep ? O_RDONLY : O_WRONLY | O_APPEND);
    if (!fd) return;
    StagedUpload back;
    back.path = old.path;
    back.size = old.size;
    back.keep = old.keep;
    back.fd = fd->release();
    back.generation = old.generation;
    if (!state.put_staged(id, std::move(back)) && !old.keep) secure.wipe_file(old.path);
}

}  // namespace

core::ctx::Pending<Answer> secure_encrypt_staged(SecureArea& secure, UploadState& state, std::string id,
                                                 std::string content_type, std::string oid_text) {
    using P = core::ctx::Pending<Answer>;
    auto key = secure.master_key();
    if (!key) return P::ready(failed(Error::message("locked")));
    auto oid = secure.parse_oid(oid_text);
    if (!oid) return P::ready(failed(oid.error()));
    const std::uint64_t generation = secure.key_generation();
    auto work = secure.secure_dir("up");
    if (!work) return P::ready(failed(work.error()));
    auto entry = state.take_staged(id);
    if (!entry) return P::ready(failed(Error::message("yükleme bulunamadı")));
    if (entry->fd >= 0) {
        ::fsync(entry->fd);
        ::close(entry->fd);
        entry->fd = -1;
    }
    // Everything that reads or writes file contents runs on the blocking pool.
    auto job = [&secure, &state, id, content_type, oid = *oid, generation, work = *work,
                key = std::make_shared<MasterKey>(std::move(*key)),
                entry = std::make_shared<StagedUpload>(std::move(*entry))]() -> Answer {
        Answer outcome;
        auto enc = secure.encrypt_file(*key, entry->path, work, content_type, oid);
        if (!enc) {
            restore(secure, state, id, *entry);
            outcome = failed(enc.error());
        } else {
            struct stat st {};
            const bool sized = ::stat(work.c_str(), &st) == 0;
            const int fd = sized ? ::open(work.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
            const auto current = secure.key_if_current(generation);
            if (!sized || fd < 0 || !current) {
                const Error e = !sized || fd < 0 ? Error::from_errno(errno) : Error::message("locked");
                if (fd >= 0) ::close(fd);
                restore(secure, state, id, *entry);
                outcome = failed(e);
            } else {
                if (!entry->keep) secure.wipe_file(entry->path);
                StagedUpload encrypted;
                encrypted.path = work;
                encrypted.fd = fd;
                encrypted.size = static_cast<std::uint64_t>(st.st_size);
                encrypted.keep = false;
                encrypted.generation = entry->generation;
                if (!state.put_staged(id, std::move(encrypted))) {
                    std::error_code ec;
                    fs::remove(work, ec);
                    return failed(Error::message("canceled"));
                }
                nlohmann::ordered_json j;
                j["wrappedKey"] = enc->wrapped_key;
                j["encMeta"] = enc->enc_meta;
                j["size"] = enc->size;
                j["oid"] = enc->oid;
                return j;
            }
        }
        std::error_code ec;
        fs::remove(work, ec);
        if (!secure.key_if_current(generation)) return failed(Error::message("locked"));
        return outcome;
    };
    auto pending = core::ctx::core_spawn_blocking(std::move(job));
    core::ctx::Completer<Answer> done;
    auto out = done.pending();
    pending.on_ready([done = std::make_shared<core::ctx::Completer<Answer>>(std::move(done))](
                         const core::ctx::Joined<Answer>& r) {
        done->set(r ? *r : failed(Error::message(r.error().what)));
    });
    return out;
}

}  // namespace velorn::app::transfer::upload
