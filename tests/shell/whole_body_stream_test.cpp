// The input stream a whole answer is read from, driven as the engine drives it: 8 KiB asynchronous
// reads, the next one asked from the callback of the last, on a main context of the test's own.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/src/gtk/whole_body_stream.hpp"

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

// A body still being written: `pieces` are added one a turn of the loop, from sources of the loop's own,
// while the reader waits for them. How the reader leaves: it reads to the end, or its waiting read is
// cancelled half way.
enum class Leaves { AtTheEnd, Cancelled };

struct OpenRun {
    Reader r;
    int gone = 0;
    int freed_before_end = 0;  // pieces released before the last one was added
};

OpenRun read_open(const std::vector<std::string>& pieces, Leaves leaves) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    OpenRun run;
    int freed = 0;
    run.r.stream = whole_body_stream_new_open();
    whole_body_stream_on_gone(run.r.stream, [](gpointer n) { ++*static_cast<int*>(n); }, &run.gone, nullptr);
    run.r.cancellable = g_cancellable_new();
    // Nothing written yet is not the end of the body.
    GError* error = nullptr;
    char byte;
    EXPECT_EQ(g_input_stream_read(run.r.stream, &byte, 1, nullptr, &error), -1);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
    g_clear_error(&error);
    read_next(run.r);
    for (std::size_t i = 0; i <= pieces.size(); ++i) {
        // a turn with nothing new: the read waits
        while (g_main_context_iteration(context, FALSE)) {
        }
        EXPECT_FALSE(run.r.ended);
        if (i == pieces.size() || (leaves != Leaves::AtTheEnd && i == pieces.size() / 2)) break;
        GBytes* b = g_bytes_new_with_free_func(g_memdup2(pieces[i].data(), pieces[i].size()), pieces[i].size(),
                                               [](gpointer p) { g_free(p); }, nullptr);
        GBytes* counted = g_bytes_new_with_free_func(g_bytes_get_data(b, nullptr), g_bytes_get_size(b),
                                                     [](gpointer n) { ++*static_cast<int*>(n); }, &freed);
        whole_body_stream_add(run.r.stream, counted);
        g_bytes_unref(counted);
        // the counted view is freed once read; the bytes behind it live until the end of the run
        g_object_set_data_full(G_OBJECT(run.r.cancellable), std::to_string(i).c_str(), b,
                               [](gpointer p) { g_bytes_unref(static_cast<GBytes*>(p)); });
    }
    run.freed_before_end = freed;
    if (leaves == Leaves::AtTheEnd) whole_body_stream_end(run.r.stream);
    if (leaves == Leaves::Cancelled) g_cancellable_cancel(run.r.cancellable);
    while (!run.r.ended && !run.r.error) g_main_context_iteration(context, TRUE);
    g_object_unref(run.r.stream);
    g_object_unref(run.r.cancellable);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return run;
}

TEST(WholeBodyStream, ABodyStillBeingWrittenIsReadAsItComesAndItsReaderLeavingIsTold) {
    const std::string body = numbered((std::size_t{3} << 20) + 123);
    const std::vector<std::size_t> cuts = {0, 1, k_body_piece + 7, std::size_t{1} << 20, (std::size_t{2} << 20) + 1,
                                           body.size()};
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(body.substr(cuts[i], cuts[i + 1] - cuts[i]));
    const struct {
        Leaves leaves;
        int gone;
    } cases[] = {{Leaves::AtTheEnd, 0}, {Leaves::Cancelled, 1}};
    for (const auto& c : cases) {
        OpenRun run = read_open(pieces, c.leaves);
        const int at = static_cast<int>(c.leaves);
        EXPECT_EQ(run.gone, c.gone) << at;
        if (c.leaves == Leaves::AtTheEnd) {
            EXPECT_EQ(run.r.got, body);
            EXPECT_TRUE(run.r.ended);
            EXPECT_EQ(run.r.error, nullptr);
            // each piece went once it was read, before the body ended
            EXPECT_EQ(run.freed_before_end, static_cast<int>(pieces.size()));
        } else {
            // the pieces added before the reader left, and no end
            std::string half;
            for (std::size_t i = 0; i < pieces.size() / 2; ++i) half += pieces[i];
            EXPECT_EQ(run.r.got, half) << at;
            EXPECT_FALSE(run.r.ended) << at;
            ASSERT_NE(run.r.error, nullptr) << at;
            EXPECT_TRUE(g_error_matches(run.r.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << at;
            g_error_free(run.r.error);
        }
    }
    // A body let go of before its end with no read waiting: its reader is gone too.
    int gone = 0;
    GInputStream* dropped = whole_body_stream_new_open();
    whole_body_stream_on_gone(dropped, [](gpointer n) { ++*static_cast<int*>(n); }, &gone, nullptr);
    GBytes* b = g_bytes_new_static("x", 1);
    whole_body_stream_add(dropped, b);
    g_bytes_unref(b);
    g_object_unref(dropped);
    EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace velorn::shell
