#include <gtest/gtest.h>

#include "app/src/ext/secure_session/read_pieces.hpp"
#include "tests/ext_sync/secure_fixture.hpp"

namespace velorn::test_ext_sync {
namespace read_pieces_test {

using OJson = nlohmann::ordered_json;

constexpr std::size_t k_piece = k_read_piece_bytes;

std::string pattern(std::size_t n, char salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(salt + (i * 7 + i / 65536) % 29);
    return s;
}

class ReadPiecesTest : public SecureSessionTest {
  protected:
    SyncResult<std::string> piece(const OJson& head, std::uint64_t index, const std::string& ext = k_sec_ext) {
        const auto& p = head["bodyPieces"];
        return secure_read_piece(*state, ReadPieceAsk{ext, p["handle"], p["read"], index});
    }
    // The pieces' texts joined, or the first refusal's code.
    std::string all_pieces(const OJson& head) {
        std::string joined;
        for (std::uint64_t i = 0; i < head["bodyPieces"]["count"].get<std::uint64_t>(); ++i) {
            auto p = piece(head, i);
            if (!p) return "refused: " + p.error().code;
            joined += *p;
        }
        return joined;
    }
};

TEST_F(ReadPiecesTest, AReadLargerThanOnePieceJoinsToTheWholeText) {
    struct Case {
        std::size_t size;
        std::uint64_t pieces;  // 0: answered whole
    };
    const Case cases[] = {
        {k_piece, 0},              // exactly one piece still comes whole
        {k_piece + 1, 2},          // a last piece of one byte
        {2 * k_piece + 2, 3},      // a last piece whose text ends in padding
    };
    char salt = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const std::string plain = pattern(c.size, salt++);
        const std::string h = open_ok(seed("p" + std::string(1, salt), plain));
        auto read = op("GET", "handles/" + h);
        ASSERT_TRUE(read) << read.error().message;
        if (c.pieces == 0) {
            EXPECT_FALSE(read->contains("bodyPieces"));
            EXPECT_TRUE(unb64s((*read)["bodyBase64"]) == plain);
            continue;
        }
        EXPECT_FALSE(read->contains("bodyBase64"));
        EXPECT_EQ((*read)["status"], 200);
        EXPECT_EQ((*read)["contentType"], "text/plain");
        const auto& p = (*read)["bodyPieces"];
        EXPECT_EQ(p["handle"], h);
        EXPECT_EQ(p["count"], c.pieces);
        EXPECT_EQ(p["size"], c.size);
        const std::string joined = all_pieces(*read);
        EXPECT_EQ(joined.size(), (c.size + 2) / 3 * 4);
        EXPECT_TRUE(joined == b64s(plain)) << "the joined pieces are the content's one Base64 text";
        auto past = piece(*read, c.pieces);
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().code, "bad_request");
        // The same content read again is the same read: a page that asks twice gets one answer.
        EXPECT_EQ((*op("GET", "handles/" + h))["bodyPieces"], p);
    }
}

// What happens to the file between two pieces decides whether the read may go on: never is a piece of
// other content given under the read, so a read cut short fails instead of answering a short content.
TEST_F(ReadPiecesTest, AReadWhoseFileChangesOrWhoseSessionEndsFailsAsSuch) {
    struct Case {
        std::string what;
        std::string code;  // empty: the read goes on to the whole content
    };
    const Case cases[] = {
        {"save a shorter content", "read_changed"},
        {"save the same size", "read_changed"},
        {"save as a new file", ""},  // the read's own handle keeps its content
        {"close the session", "secure_session"},
        {"lock the secure area", "secure_locked"},
        {"another extension asks", "secure_session"},
        {"reopen the file", "bad_handle"},  // a new session, with a new handle for the same file
    };
    const std::string plain = pattern(k_piece + 5000, 'q');
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!state->unlocked()) unlock();
        const auto args = seed("cut" + std::to_string(n++), plain);  // a save replaces the stored file
        const std::string h = open_ok(args);
        auto head = op("GET", "handles/" + h);
        ASSERT_TRUE(head && head->contains("bodyPieces"));
        auto first = piece(*head, 0);
        ASSERT_TRUE(first) << first.error().code;
        std::string ext = k_sec_ext;
        if (c.what == "save a shorter content") {
            ASSERT_TRUE(op("PUT", "handles/" + h + "?ifVersion=1", "short"));
        } else if (c.what == "save the same size") {
            ASSERT_TRUE(op("PUT", "handles/" + h + "?ifVersion=1", pattern(plain.size(), 'z')));
        } else if (c.what == "save as a new file") {
            ASSERT_TRUE(op("POST", "handles/" + h + "/save-as?name=copy.txt", "copy"));
        } else if (c.what == "close the session") {
            secure_session_close(*state);
        } else if (c.what == "lock the secure area") {
            state->lock_now();
        } else if (c.what == "another extension asks") {
            ext = "acme.other";
        } else if (c.what == "reopen the file") {
            open_ok(args);
        }
        auto second = piece(*head, 1, ext);
        if (c.code.empty()) {
            ASSERT_TRUE(second) << second.error().code;
            EXPECT_TRUE(*first + *second == b64s(plain));
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().code, c.code);
        }
        if (c.code == "read_changed") {
            EXPECT_EQ(second.error().message, "Dosya okunurken değişti; baştan okuyun");
            EXPECT_FALSE(piece(*head, 0)) << "the read's first piece is not given again either";
        }
        secure_session_close(*state);
    }
}

}  // namespace read_pieces_test
}  // namespace velorn::test_ext_sync
