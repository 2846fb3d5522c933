// The chunked content format, file to file and into memory: round trips at the chunk boundaries and
// every way a stored file can be damaged.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "tests/secure/area/secure_test_util.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::secure::area {
namespace {

using test::secure::read_bytes;
using test::secure::write_bytes;

constexpr std::string_view k_bad_content = "içerik doğrulanamadı (bozuk ya da değiştirilmiş)";

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
}

struct Stored {
    EncryptedFile enc;
    std::filesystem::path path;
};

class SecureFileCrypt : public ::testing::Test {
protected:
    Stored encrypt(const std::vector<std::uint8_t>& plain, const std::string& name = "f") {
        write_bytes(m_dir / (name + ".plain"), plain);
        auto enc = secure_encrypt_file(m_master, m_dir / (name + ".plain"), m_dir / (name + ".enc"), "text/plain", m_oid);
        EXPECT_TRUE(enc) << enc.error().text();
        return {*enc, m_dir / (name + ".enc")};
    }
    Result<std::uint64_t> to_memory(const Stored& s, const std::filesystem::path& input, SecretBytes& out) {
        return decrypt_file_to_memory(m_master, s.enc.wrapped_key, s.enc.enc_meta, s.enc.oid, input, out);
    }

    test::TempDir m_dir;
    Key32 m_master = random_key32();
    Id16 m_oid = random_id16();
};

TEST_F(SecureFileCrypt, RoundTripsAtChunkBoundaries) {
    struct Case {
        std::size_t size;
        std::uint64_t stored;
    };
    const std::vector<Case> cases = {{0, 16}, {1, 17}, {1048576, 1048592}, {1048577, 1048592 + 17}, {2097152, 2 * 1048592}};
    int i = 0;
    for (const auto& c : cases) {
        const auto plain = pattern(c.size);
        const auto s = encrypt(plain, "c" + std::to_string(i++));
        EXPECT_EQ(s.enc.size, c.stored);
        EXPECT_EQ(std::filesystem::file_size(s.path), c.stored);
        EXPECT_EQ(s.enc.oid, oid_text(m_oid));
        const auto stored = secure_stored_size(m_master, s.enc.wrapped_key, s.enc.enc_meta, s.enc.oid);
        ASSERT_TRUE(stored) << stored.error().text();
        EXPECT_EQ(*stored, std::optional<std::uint64_t>(c.stored));

        const auto out_path = m_dir / ("out" + std::to_string(i));
        auto n = secure_decrypt_file(m_master, s.enc.wrapped_key, s.enc.enc_meta, s.enc.oid, s.path, out_path);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(*n, c.size);
        EXPECT_EQ(read_bytes(out_path), plain);

        SecretBytes mem(ByteView(std::vector<std::uint8_t>{9, 9}));
        auto m = to_memory(s, s.path, mem);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, c.size);
        ASSERT_EQ(mem.size(), c.size + 2);
        EXPECT_EQ(mem.vec()[0], 9);  // earlier content stays in front
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), mem.vec().begin() + 2));
    }
}

TEST_F(SecureFileCrypt, DamagedContentIsRefused) {
    const auto plain = pattern(3 * 1048576 + 5);
    const auto s = encrypt(plain);
    const auto stored = read_bytes(s.path);
    const std::size_t block = 1048592;
    auto variant = [&](const std::string& name, std::vector<std::uint8_t> bytes) {
        const auto p = m_dir / name;
        write_bytes(p, bytes);
        return p;
    };
    std::vector<std::uint8_t> flipped = stored;
    flipped[block + 100] ^= 1;
    std::vector<std::uint8_t> cut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(block));
    std::vector<std::uint8_t> swapped = stored;
    std::swap_ranges(swapped.begin(), swapped.begin() + static_cast<std::ptrdiff_t>(block),
                     swapped.begin() + static_cast<std::ptrdiff_t>(block));
    std::vector<std::uint8_t> tail_short(stored.begin(), stored.end() - 3);
    // Longer than it was sealed: bytes after the last chunk, or a full chunk given twice.
    std::vector<std::uint8_t> padded = stored;
    padded.insert(padded.end(), {0, 0, 0});
    std::vector<std::uint8_t> doubled(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(block));
    doubled.insert(doubled.end(), stored.begin(), stored.end());
    for (const auto& p : {variant("flipped", flipped), variant("cut", cut), variant("swapped", swapped),
                          variant("short", tail_short), variant("padded", padded), variant("doubled", doubled)}) {
        SecretBytes out;
        auto r = to_memory(s, p, out);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().text(), k_bad_content) << p;
        auto f = secure_decrypt_file(m_master, s.enc.wrapped_key, s.enc.enc_meta, s.enc.oid, p, p.string() + ".out");
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text(), k_bad_content);
    }
    // A chunk of another encryption of the same plaintext (other nonce prefix and record) does not fit.
    const auto other = encrypt(plain, "other");
    auto mixed = read_bytes(other.path);
    std::copy(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(block), flipped.begin());
    flipped[block + 100] ^= 1;
    SecretBytes out;
    EXPECT_EQ(to_memory(s, variant("mixed", flipped), out).error().text(), k_bad_content);

    SecretBytes empty_out;
    EXPECT_EQ(to_memory(s, variant("empty", {}), empty_out).error().text(), "şifreli içerik eksik ya da bozuk");
}

TEST_F(SecureFileCrypt, ChunkSizeIsCheckedBeforeAnyBuffer) {
    for (std::uint64_t chunk : {4095ULL, 4194305ULL, 1ULL << 62}) {
        const std::string meta_text = R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU=","chunk":)" + std::to_string(chunk) + "}";
        auto meta = secure_read_enc_meta(meta_text);
        ASSERT_TRUE(meta);
        const Key32 file_key = random_key32();
        const auto wrapped = *wrap_file_key(m_master, file_key, {});
        write_bytes(m_dir / "in", std::vector<std::uint8_t>(64, 1));
        SecretBytes out;
        auto r = decrypt_file_to_memory(m_master, wrapped, meta_text, std::nullopt, m_dir / "in", out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "parça boyu geçersiz");
    }
}

TEST_F(SecureFileCrypt, ObjectIdAndOutputChecks) {
    const auto s = encrypt(pattern(10));
    SecretBytes out;
    auto r = decrypt_file_to_memory(m_master, s.enc.wrapped_key, s.enc.enc_meta, oid_text(random_id16()),
                                    m_dir / "missing-input", out);
    EXPECT_EQ(r.error().text(), "oid_mismatch_local");  // before the input is opened

    write_bytes(m_dir / "exists", {1, 2, 3});
    auto f = secure_decrypt_file(m_master, s.enc.wrapped_key, s.enc.enc_meta, s.enc.oid, s.path, m_dir / "exists");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, "io");
    EXPECT_EQ(read_bytes(m_dir / "exists"), (std::vector<std::uint8_t>{1, 2, 3}));
    auto e = secure_encrypt_file(m_master, m_dir / "f.plain", m_dir / "exists", "", m_oid);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, "io");
}

// A pipe given as the input is refused without being opened: its open would wait for a writer.
TEST_F(SecureFileCrypt, APipeIsNotEncrypted) {
    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    Result<EncryptedFile> e = fail("not run");
    EXPECT_TRUE(velorn::test::ends_without_a_writer(
        m_dir / "pipe", [&] { e = secure_encrypt_file(m_master, m_dir / "pipe", m_dir / "pipe.enc", "", m_oid); }));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "io: not a regular file");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "pipe.enc"));
}

}  // namespace
}  // namespace velorn::core::secure::area
