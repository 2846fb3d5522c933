// The input stream a whole answer is read from, driven as the engine drives it: 8 KiB asynchronous
// reads, the next one asked from the callback of the last, on a main context of the test's own.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/src/whole_body_stream.hpp"

namespace velorn::shell {
namespace {

constexpr gsize k_read = 8192;

struct Reader {
    GInputStream* stream = nullptr;
    GCancellable* cancellable = nullptr;
    char buf[k_read];
    std::string got;
    bool ended = false;
    GError* error = nullptr;
    int inside = 0;            // > 0 while a read_async call has not returned
    int at_once = 0;           // reads answered before their read_async returned
    int later = 0;             // reads answered on a later turn
    int longest_run = 0;       // reads answered at once in a row
    int run = 0;
    int cancel_after = -1;     // cancels once this many bytes are read
    int depth = 0;             // callbacks running
    int deepest = 0;           // callbacks running at once, at the most
    gssize largest = 0;        // bytes of the largest read
};

void read_next(Reader& r);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto& r = *static_cast<Reader*>(data);
    ++r.depth;
    r.deepest = std::max(r.deepest, r.depth);
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{r.depth};
    if (r.inside > 0) {
        ++r.at_once;
        r.longest_run = std::max(r.longest_run, ++r.run);
    } else {
        ++r.later;
        r.run = 0;
    }
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &r.error);
    if (n < 0) return;
    r.largest = std::max(r.largest, n);
    if (n == 0) {
        r.ended = true;
        return;
    }
    r.got.append(r.buf, static_cast<std::size_t>(n));
    if (r.cancel_after >= 0 && r.got.size() >= static_cast<std::size_t>(r.cancel_after))
        g_cancellable_cancel(r.cancellable);
    read_next(r);
}

void read_next(Reader& r) {
    ++r.inside;
    g_input_stream_read_async(r.stream, r.buf, k_read, G_PRIORITY_DEFAULT, r.cancellable, on_read, &r);
    --r.inside;
}

// Bytes whose misplaced piece shows: a period of 251, prime to the read size.
std::string numbered(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Reads a body given in `pieces` to its end (or its failure) with the engine's pattern; the stream
// is dropped after.
Reader read_all(const std::vector<std::string>& pieces, int cancel_after = -1) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::vector<GBytes*> bytes;
    for (const auto& piece : pieces) bytes.push_back(g_bytes_new(piece.data(), piece.size()));
    Reader r;
    r.stream = bytes.size() == 1 ? whole_body_stream_new(bytes[0]) : whole_body_stream_new(bytes.data(), bytes.size());
    for (GBytes* b : bytes) g_bytes_unref(b);
    r.cancellable = g_cancellable_new();
    r.cancel_after = cancel_after;
    read_next(r);
    while (!r.ended && !r.error) g_main_context_iteration(context, TRUE);
    g_object_unref(r.stream);
    g_object_unref(r.cancellable);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return r;
}

Reader read_all(const std::string& body, int cancel_after = -1) {
    return read_all(std::vector<std::string>{body}, cancel_after);
}

constexpr int k_run = static_cast<int>((gsize{1} << 20) / k_body_piece);  // reads answered at once in a row

TEST(WholeBodyStream, SmallAnswersEndInTheCallThatBeganThem) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, k_body_piece - 1, k_body_piece,
                                k_body_piece + 1, k_read - 1, k_read, k_read + 1}) {
        const std::string body = numbered(n);
        const Reader r = read_all(body);
        EXPECT_EQ(r.got, body) << n;
        EXPECT_TRUE(r.ended) << n;
        EXPECT_EQ(r.later, 0) << n;
    }
}

TEST(WholeBodyStream, LargeAnswersGoInRunsWithTurnsBetween) {
    const std::size_t run = k_run * k_body_piece;
    for (const std::size_t n : {run - 1, run, run + 1, std::size_t{3} << 20, std::size_t{40} << 20}) {
        const std::string body = numbered(n);
        const Reader r = read_all(body);
        EXPECT_EQ(r.got, body) << n;
        EXPECT_TRUE(r.ended) << n;
        EXPECT_LE(r.longest_run, k_run) << n;
        // no read gives more than a piece, though the reader asks for 8 KiB
        EXPECT_EQ(r.largest, static_cast<gssize>(k_body_piece)) << n;
        // a read asked from a callback is answered after that callback returned, so callbacks nest
        // at most once: in the callback of a read answered on a later turn
        EXPECT_LE(r.deepest, 2) << n;
        // the reads, with the one that finds the end: one in every k_run + 1 waits for a turn
        const int reads = static_cast<int>((n + k_body_piece - 1) / k_body_piece) + 1;
        EXPECT_EQ(r.later, reads / (k_run + 1)) << n;
    }
}

TEST(WholeBodyStream, ABodyInPiecesReadsAsOneWithFullReadsAcrossThem) {
    const std::string body = numbered((std::size_t{5} << 20) + 777);
    // pieces of sizes a read's boundary does not meet, empty ones among them
    const std::vector<std::size_t> cuts = {0, 1, 1, k_body_piece - 1, k_body_piece + 5, std::size_t{1} << 20,
                                           (std::size_t{1} << 20) + 3, (std::size_t{3} << 20) + 1, body.size(),
                                           body.size()};
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(body.substr(cuts[i], cuts[i + 1] - cuts[i]));
    for (const auto& given : {pieces, std::vector<std::string>{"", ""}, std::vector<std::string>{}}) {
        std::string whole;
        for (const auto& piece : given) whole += piece;
        const Reader r = read_all(given);
        EXPECT_EQ(r.got, whole);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.error, nullptr);
        // every read but the last gives a full piece of the engine's size
        const gsize reads = (whole.size() + k_body_piece - 1) / k_body_piece;
        EXPECT_EQ(r.at_once + r.later, static_cast<int>(reads) + 1) << whole.size();
    }
}

TEST(WholeBodyStream, ACancelledReadEndsTheAnswer) {
    const std::string body = numbered(std::size_t{3} << 20);
    const std::size_t cut = 40 * k_read;
    const Reader r = read_all(body, static_cast<int>(cut));
    ASSERT_NE(r.error, nullptr);
    EXPECT_TRUE(g_error_matches(r.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << r.error->message;
    EXPECT_FALSE(r.ended);
    // the read that reached the cut was the last one answered
    EXPECT_EQ(r.got, body.substr(0, (cut + k_body_piece - 1) / k_body_piece * k_body_piece));
    g_error_free(r.error);
}

}  // namespace
}  // namespace velorn::shell
