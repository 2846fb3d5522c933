#include "core/src/secure/file_crypt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/src/secure/enc_meta.hpp"
#include "core/src/secure/primitives.hpp"
#include "core/src/secure/text_codec.hpp"
#include "core/src/secure/texts.hpp"

namespace velorn::core::secure {

namespace {

constexpr std::uint64_t k_min_chunk = 4096;
constexpr std::uint64_t k_max_chunk = 4194304;
constexpr std::uint64_t k_last_index = 0xFFFFFFFFULL;
constexpr std::string_view k_bad_content = "içerik doğrulanamadı (bozuk ya da değiştirilmiş)";

void chunk_nonce(const std::array<std::uint8_t, 8>& prefix, std::uint64_t i, std::uint8_t (&nonce)[k_nonce_size]) {
    std::copy(prefix.begin(), prefix.end(), nonce);
    for (int b = 0; b < 4; ++b) nonce[8 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
}

// Reads chunk after chunk with one block of look-ahead and hands each opened plaintext to `sink`.
template <class Sink>
Result<std::uint64_t> decrypt_chunks(const Key32& file_key, const EncMeta& meta, const FileHandle& in, Sink&& sink) {
    if (meta.chunk < k_min_chunk || meta.chunk > k_max_chunk) return refuse("parça boyu geçersiz");
    const std::size_t block = static_cast<std::size_t>(meta.chunk) + k_tag_size;
    SecretBytes current(block);
    SecretBytes next(block);
    SecretBytes plain(static_cast<std::size_t>(meta.chunk));
    std::vector<std::uint8_t> aad = meta.content_aad;
    aad.push_back(0);
    std::size_t n = VL_TRY(in.read_full(current.data(), block));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0;; ++i) {
        if (n < k_tag_size) return refuse("şifreli içerik eksik ya da bozuk");
        std::size_t n_next = 0;
        if (n == block) n_next = VL_TRY(in.read_full(next.data(), block));
        const bool last = n_next == 0;
        std::uint8_t nonce[k_nonce_size];
        chunk_nonce(meta.nonce_prefix, i, nonce);
        aad.back() = last ? 1 : 0;
        if (!gcm_open(file_key, nonce, ByteView(current.data(), n), aad, plain.data())) return refuse(k_bad_content);
        const std::size_t len = n - k_tag_size;
        VL_TRY(sink(ByteView(plain.data(), len)));
        total += len;
        wipe_memory(plain.data(), len);
        if (last) return total;
        if (i == k_last_index) return refuse("dosya çok büyük");
        std::swap(current, next);
        n = n_next;
    }
}

struct Opened {
    EncMeta meta;
    Key32 file_key;
};

Result<Opened> open_record(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                           std::optional<std::string_view> oid) {
    auto meta = VL_TRY(secure_read_enc_meta(enc_meta));
    auto key = VL_TRY(secure_open_file_key(master, wrapped_key, meta, oid));
    return Opened{std::move(meta), std::move(key)};
}

}  // namespace

Result<FileHandle> create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::from_errno(errno));
    return FileHandle(fd);
}

Result<EncryptedFile> secure_encrypt_file(const Key32& master, const std::filesystem::path& input,
                                          const std::filesystem::path& output, std::string_view content_type,
                                          const Id16& oid) {
    const Key32 file_key = random_key32();
    auto in = VL_TRY(FileHandle::open_read(input));
    const std::uint64_t size = VL_TRY(in.length());
    std::array<std::uint8_t, 8> prefix{};
    random_fill(prefix.data(), prefix.size());
    const Id16 vid = random_id16();
    const std::string meta_text = build_enc_meta(oid, vid, prefix, size, content_type);
    const auto digest = secure_derive({as_bytes(meta_text)});
    std::vector<std::uint8_t> aad = content_aad(digest);
    aad.push_back(0);

    auto out = VL_TRY(create_new_file(output));
    const std::size_t chunk = k_chunk_size;
    SecretBytes current(chunk);
    SecretBytes next(chunk);
    std::vector<std::uint8_t> sealed(chunk + k_tag_size);
    std::size_t n = VL_TRY(in.read_full(current.data(), chunk));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0;; ++i) {
        std::size_t n_next = 0;
        if (n == chunk) n_next = VL_TRY(in.read_full(next.data(), chunk));
        const bool last = n_next == 0;
        std::uint8_t nonce[k_nonce_size];
        chunk_nonce(prefix, i, nonce);
        aad.back() = last ? 1 : 0;
        if (!gcm_seal(file_key, nonce, ByteView(current.data(), n), aad, sealed.data()))
            return refuse(text::seal_failed);
        VL_TRY(out.write_all(sealed.data(), n + k_tag_size));
        total += n;
        wipe_memory(current.data(), n);
        if (last) break;
        if (i == k_last_index) return refuse("dosya çok büyük");
        std::swap(current, next);
        n = n_next;
    }
    if (total != size) return refuse("dosya şifrelenirken değişti");
    const std::uint64_t out_size = VL_TRY(out.length());
    auto wrapped = VL_TRY(wrap_file_key(master, file_key, file_key_aad(oid, vid, digest)));
    return EncryptedFile{std::move(wrapped), b64_encode(as_bytes(meta_text)), oid_text(oid), out_size};
}

Result<std::uint64_t> secure_decrypt_file(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, const std::filesystem::path& input,
                                          const std::filesystem::path& output) {
    auto opened = VL_TRY(open_record(master, wrapped_key, enc_meta, oid));
    auto in = VL_TRY(FileHandle::open_read(input));
    auto out = VL_TRY(create_new_file(output));
    return decrypt_chunks(opened.file_key, opened.meta, in,
                          [&](ByteView plain) { return out.write_all(plain.data(), plain.size()); });
}

Result<std::uint64_t> decrypt_file_to_memory(const Key32& master, std::string_view wrapped_key,
                                             std::string_view enc_meta, std::optional<std::string_view> oid,
                                             const std::filesystem::path& input, SecretBytes& out) {
    auto opened = VL_TRY(open_record(master, wrapped_key, enc_meta, oid));
    auto in = VL_TRY(FileHandle::open_read(input));
    // Reserve once from the file's length so that growth does not leave unwiped copies behind.
    if (auto len = in.length(); len && *len <= (std::uint64_t{1} << 32)) out.vec().reserve(out.size() + *len);
    return decrypt_chunks(opened.file_key, opened.meta, in, [&](ByteView plain) -> Result<> {
        if (out.vec().capacity() - out.size() < plain.size()) {
            // Growing: move into a larger buffer and wipe the old one.
            SecretBytes bigger;
            bigger.vec().reserve(std::max(out.vec().capacity() * 2, out.size() + plain.size()));
            bigger.vec().assign(out.vec().begin(), out.vec().end());
            out = std::move(bigger);
        }
        out.vec().insert(out.vec().end(), plain.begin(), plain.end());
        return {};
    });
}

}  // namespace velorn::core::secure
