// The memory scan the secret tests rely on: it finds a copy wherever the process keeps one and says
// where it lies, so that a failure points at the code that left it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/base/thread.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::test {
namespace {

using ::testing::HasSubstr;

// Copies the secret into this frame and waits there until `wait` returns.
[[gnu::noinline]] void hold_in_frame(const MaskedSecret& secret, const std::function<void()>& wait) {
    char frame[256];
    std::string text = secret.around("", "");
    std::memcpy(frame, text.data(), text.size());
    core::secret_store::wipe_string(text);
    // The frame's bytes are read from where the compiler cannot see.
    asm volatile("" : : "r"(frame) : "memory");
    wait();
    core::secret_store::wipe_memory(frame, sizeof frame);
}

// Runs `body` on a thread of its own, named `name`, and waits for it to end.
void on_thread(const char* name, std::function<void()> body) {
    auto thread = NamedThread::spawn(name, std::move(body));
    ASSERT_TRUE(thread) << thread.error().text();
    thread->join();
}

TEST(MemoryScan, NamesWhereEachCopyLies) {
    const MaskedSecret secret(40);
    ASSERT_EQ(secret.copies_in_memory(), 0u);

    {
        SCOPED_TRACE("a block of the first thread");
        auto held = std::make_unique<std::string>(secret.around("", ""));
        const SecretCopies copies = secret.copies_in_memory();
        ASSERT_EQ(copies, 1u) << copies;
        EXPECT_THAT(copies.places()[0], HasSubstr("rw-p [heap]"));
        core::secret_store::wipe_string(*held);
    }
    {
        SCOPED_TRACE("a block of another thread");
        std::unique_ptr<std::string> held;
        on_thread("scan-alloc", [&] { held = std::make_unique<std::string>(secret.around("", "")); });
        const SecretCopies copies = secret.copies_in_memory();
        ASSERT_EQ(copies, 1u) << copies;
        EXPECT_THAT(copies.places()[0], HasSubstr("(an arena)"));
        core::secret_store::wipe_string(*held);
    }
    {
        SCOPED_TRACE("the stack of a thread that runs");
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, release = false;
        SecretCopies copies;
        auto thread = NamedThread::spawn("scan-probe", [&] {
            hold_in_frame(secret, [&] {
                std::unique_lock lock(mutex);
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            });
        });
        ASSERT_TRUE(thread) << thread.error().text();
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return holding; });
        }
        copies = secret.copies_in_memory();
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        thread->join();
        ASSERT_EQ(copies, 1u) << copies;
        EXPECT_THAT(copies.places()[0], HasSubstr("stack of live thread"));
        EXPECT_THAT(copies.places()[0], HasSubstr("(scan-probe)"));
    }
    {
        SCOPED_TRACE("a stack no thread runs on");
        // Laid out as the C library lays out a thread's stack: an inaccessible page right below it.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t bytes = page + 64 * page;
        void* map = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        char* stack = static_cast<char*>(map) + page;
        ASSERT_EQ(::mprotect(stack, bytes - page, PROT_READ | PROT_WRITE), 0);
        std::string text = secret.around("", "");
        std::memcpy(stack + 32 * page, text.data(), text.size());
        core::secret_store::wipe_string(text);
        const SecretCopies copies = secret.copies_in_memory();
        ::munmap(map, bytes);
        ASSERT_EQ(copies, 1u) << copies;
        EXPECT_THAT(copies.places()[0], HasSubstr("guard page below, no live thread's stack pointer inside"));
    }
    EXPECT_EQ(secret.copies_in_memory(), 0u);
}

TEST(MemoryScan, ASecretTooShortForItsTailIsNeverFoundAbsent) {
    const MaskedSecret secret(32);
    const SecretCopies copies = secret.freed_copies_in_memory();
    EXPECT_FALSE(copies.scanned());
    EXPECT_FALSE(copies == 0u);
}

}  // namespace
}  // namespace velorn::test
