#include "core/src/secure/area/file_crypt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"

namespace velorn::core::secure::area {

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
// `read(data, size)` fills up to `size` bytes and answers the count (fewer only at the end).
template <class Read, class Sink>
Result<std::uint64_t> decrypt_chunks(const Key32& file_key, const EncMeta& meta, Read&& read, Sink&& sink) {
    if (meta.chunk < k_min_chunk || meta.chunk > k_max_chunk) return refuse("parça boyu geçersiz");
    const std::size_t block = static_cast<std::size_t>(meta.chunk) + k_tag_size;
    SecretBytes current(block);
    SecretBytes next(block);
    SecretBytes plain(static_cast<std::size_t>(meta.chunk));
    std::vector<std::uint8_t> aad = meta.content_aad;
    aad.push_back(0);
    std::size_t n = VL_TRY(read(current.data(), block));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0;; ++i) {
        if (n < k_tag_size) return refuse("şifreli içerik eksik ya da bozuk");
        std::size_t n_next = 0;
        if (n == block) n_next = VL_TRY(read(next.data(), block));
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

// Seals chunk after chunk (1 MiB, one chunk of look-ahead to know the last) and hands each sealed
// piece to `sink`; the plaintext bytes read. `next_piece()` gives the plaintext a chunk at a time (a
// shorter one, or an empty one, at the end), each view valid until the call after the next.
template <class Pieces, class Sink>
Result<std::uint64_t> encrypt_chunks(const Key32& file_key, const std::array<std::uint8_t, 8>& prefix,
                                     const std::array<std::uint8_t, 32>& digest, Pieces& next_piece, Sink&& sink) {
    std::vector<std::uint8_t> aad = content_aad(digest);
    aad.push_back(0);
    std::vector<std::uint8_t> sealed(k_chunk_size + k_tag_size);
    ByteView current = VL_TRY(next_piece());
    std::uint64_t total = 0;
    for (std::uint64_t i = 0;; ++i) {
        ByteView next;
        if (current.size() == k_chunk_size) next = VL_TRY(next_piece());
        const bool last = next.empty();
        std::uint8_t nonce[k_nonce_size];
        chunk_nonce(prefix, i, nonce);
        aad.back() = last ? 1 : 0;
        if (!gcm_seal(file_key, nonce, current, aad, sealed.data())) return refuse(text::seal_failed);
        VL_TRY(sink(ByteView(sealed.data(), current.size() + k_tag_size)));
        total += current.size();
        if (last) return total;
        if (i == k_last_index) return refuse("dosya çok büyük");
        current = next;
    }
}

// A file's plaintext in two buffers taken in turn (wiped when released).
struct FilePieces {
    const FileHandle& in;
    SecretBytes buffers[2] = {SecretBytes(k_chunk_size), SecretBytes(k_chunk_size)};
    int turn = 0;
    Result<ByteView> operator()() {
        SecretBytes& b = buffers[turn];
        turn ^= 1;
        const std::size_t n = VL_TRY(in.read_full(b.data(), k_chunk_size));
        return ByteView(b.data(), n);
    }
};

// Plaintext already in memory, sealed where it lies.
struct MemoryPieces {
    ByteView bytes;
    std::size_t at = 0;
    Result<ByteView> operator()() {
        const std::size_t n = std::min<std::size_t>(k_chunk_size, bytes.size() - at);
        const ByteView piece = bytes.subspan(at, n);
        at += n;
        return piece;
    }
};

auto file_reader(const FileHandle& in) {
    return [&in](std::uint8_t* data, std::size_t size) { return in.read_full(data, size); };
}

// Reads from memory as a file would be read.
struct MemoryReader {
    ByteView bytes;
    std::size_t at = 0;
    Result<std::size_t> operator()(std::uint8_t* data, std::size_t size) {
        const std::size_t n = std::min(size, bytes.size() - at);
        if (n) std::memcpy(data, bytes.data() + at, n);
        at += n;
        return n;
    }
};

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

Result<std::optional<std::uint64_t>> secure_stored_size(const Key32& master, std::string_view wrapped_key,
                                                        std::string_view enc_meta, std::optional<std::string_view> oid) {
    const auto opened = VL_TRY(open_record(master, wrapped_key, enc_meta, oid));
    const auto& meta = opened.meta;
    if (!meta.size || meta.chunk < k_min_chunk || meta.chunk > k_max_chunk) return std::optional<std::uint64_t>();
    // Every chunk carries a tag; an empty plaintext is one chunk.
    const std::uint64_t chunks = std::max<std::uint64_t>(1, *meta.size / meta.chunk + (*meta.size % meta.chunk != 0));
    if (chunks - 1 > k_last_index || *meta.size > UINT64_MAX - chunks * k_tag_size) return refuse("dosya çok büyük");
    return std::optional<std::uint64_t>(*meta.size + chunks * k_tag_size);
}

Result<std::uint64_t> secure_stored_bound(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, std::optional<std::uint64_t> max_plain) {
    if (auto exact = VL_TRY(secure_stored_size(master, wrapped_key, enc_meta, oid))) return *exact;
    const std::uint64_t chunk = VL_TRY(open_record(master, wrapped_key, enc_meta, oid)).meta.chunk;
    if (chunk < k_min_chunk || chunk > k_max_chunk) return refuse("parça boyu geçersiz");
    const auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    const auto sat_mul = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; };
    const std::uint64_t format_max = sat_mul(chunk + k_tag_size, k_last_index + 1);
    if (!max_plain) return format_max;
    // One tag per started chunk, an empty plaintext being one chunk.
    return std::min(format_max, sat_add(*max_plain, sat_mul(*max_plain / chunk + 1, k_tag_size)));
}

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

    auto out = VL_TRY(create_new_file(output));
    FilePieces pieces{in};
    const std::uint64_t total = VL_TRY(encrypt_chunks(file_key, prefix, digest, pieces, [&](ByteView piece) {
        return out.write_all(piece.data(), piece.size());
    }));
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
    return decrypt_chunks(opened.file_key, opened.meta, file_reader(in),
                          [&](ByteView plain) { return out.write_all(plain.data(), plain.size()); });
}

Result<std::uint64_t> secure_decrypt_file(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, const std::filesystem::path& input,
                                          const FileHandle& output) {
    auto opened = VL_TRY(open_record(master, wrapped_key, enc_meta, oid));
    auto in = VL_TRY(FileHandle::open_read(input));
    return decrypt_chunks(opened.file_key, opened.meta, file_reader(in),
                          [&](ByteView plain) { return output.write_all(plain.data(), plain.size()); });
}

Result<std::uint64_t> decrypt_file_to_memory(const Key32& master, std::string_view wrapped_key,
                                             std::string_view enc_meta, std::optional<std::string_view> oid,
                                             const std::filesystem::path& input, SecretBytes& out) {
    auto opened = VL_TRY(open_record(master, wrapped_key, enc_meta, oid));
    auto in = VL_TRY(FileHandle::open_read(input));
    // Reserve once from the file's length so that growth does not leave unwiped copies behind.
    if (auto len = in.length(); len && *len <= (std::uint64_t{1} << 32)) out.vec().reserve(out.size() + *len);
    return decrypt_chunks(opened.file_key, opened.meta, file_reader(in), [&](ByteView plain) -> Result<> {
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

Result<ContentSealer> ContentSealer::make(const Key32& master, std::uint64_t size, std::string_view content_type,
                                          const Id16& oid) {
    ContentSealer s;
    s.m_file_key = random_key32();
    random_fill(s.m_prefix.data(), s.m_prefix.size());
    const Id16 vid = random_id16();
    s.m_size = size;
    const std::string meta_text = build_enc_meta(oid, vid, s.m_prefix, size, content_type);
    s.m_digest = secure_derive({as_bytes(meta_text)});
    s.m_wrapped_key = VL_TRY(wrap_file_key(master, s.m_file_key, file_key_aad(oid, vid, s.m_digest)));
    s.m_enc_meta = b64_encode(as_bytes(meta_text));
    return s;
}

std::uint64_t ContentSealer::stream_size() const {
    const std::uint64_t pieces = m_size == 0 ? 1 : (m_size + k_chunk_size - 1) / k_chunk_size;
    return m_size + pieces * k_tag_size;
}

Result<> ContentSealer::seal(ByteView plain, const std::function<Result<>(ByteView piece)>& sink) const {
    if (plain.size() != m_size) return refuse(text::seal_failed);
    MemoryPieces pieces{plain};
    VL_TRY(encrypt_chunks(m_file_key, m_prefix, m_digest, pieces, sink));
    return {};
}

Result<OpenedContent> secure_decrypt_content(const Key32& master, std::string_view wrapped_key,
                                             std::string_view enc_meta, std::optional<std::string_view> oid,
                                             ByteView encrypted, secret_store::SodiumBuffer& out) {
    out.clear();
    auto opened = VL_TRY(open_record(master, wrapped_key, enc_meta, oid));
    auto done = decrypt_chunks(opened.file_key, opened.meta, MemoryReader{encrypted}, [&](ByteView plain) -> Result<> {
        if (!out.append(plain)) return refuse("şifreli içerik eksik ya da bozuk");
        return {};
    });
    if (!done) {
        out.clear();
        return std::unexpected(std::move(done.error()));
    }
    return OpenedContent{std::move(opened.meta.content_type), opened.meta.version, opened.meta.oid};
}

}  // namespace velorn::core::secure::area
