// Received files put on the clipboard by a write that answers only after the wait gave up: the echo
// protection stays until the write answers, and goes only when it failed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/clipsync/remote_paste.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::app::clipsync {
namespace late_paste_write_test {

// An in-memory clipboard whose file writes wait until the test lets them land (or fail).
class LateClipboard final : public platform::Clipboard {
public:
    void read_text(TextDone done) override { m_board.read_text(std::move(done)); }
    void write_text(std::string text, WriteDone done) override { m_board.write_text(std::move(text), std::move(done)); }
    void read_targets(TargetsDone done) override { m_board.read_targets(std::move(done)); }
    void read_target(std::string target, BytesDone done) override { m_board.read_target(std::move(target), std::move(done)); }
    void write_image(std::string bytes, WriteDone done) override { m_board.write_image(std::move(bytes), std::move(done)); }
    void write_files(std::vector<std::string> paths, WriteDone done) override {
        m_paths = std::move(paths);
        m_done = std::move(done);
    }
    void on_owner_change(std::function<void()> changed) override { m_board.on_owner_change(std::move(changed)); }

    void answer(bool lands) {
        if (lands)
            m_board.write_files(std::move(m_paths), std::move(m_done));
        else
            m_done(fail("unavailable", "clipboard: the file list was not taken"));
    }
    platform::MemoryClipboard& board() { return m_board; }

private:
    platform::MemoryClipboard m_board;
    std::vector<std::string> m_paths;
    WriteDone m_done;
};

TEST(LatePasteWrite, ProtectionStaysUntilTheLateWriteAnswers) {
    velorn::test::TempHome home;
    const auto file = home.root() / "received.txt";
    std::ofstream(file) << "from the peer";
    const auto fingerprint = core::clipsync::file_list_fingerprint({file});

    for (const bool lands : {true, false}) {
        SCOPED_TRACE(lands ? "the write lands" : "the write fails");
        auto board = std::make_shared<LateClipboard>();
        velorn::test::TestClock clock;
        auto clip = std::make_shared<ClipSyncFeature>(board, clock);
        const auto before = clip->hashes.snapshot();

        auto written = remote_paste_write_clipboard(clip, {file}, std::chrono::milliseconds(0));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, "timeout");
        // Still waiting: what may yet land is not taken for a copy of the user's.
        EXPECT_EQ(clip->hashes.snapshot(), (core::clipsync::ClipHashes::Pair{fingerprint, fingerprint}));

        board->answer(lands);
        if (lands) {
            EXPECT_TRUE(board->board().targets().contains("text/uri-list"));
            EXPECT_FALSE(clip->hashes.consider(fingerprint));
        } else {
            EXPECT_EQ(clip->hashes.snapshot(), before);
        }
    }
}

}  // namespace late_paste_write_test
}  // namespace velorn::app::clipsync
