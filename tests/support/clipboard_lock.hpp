#pragma once
// Tests that own or read the system clipboard of a display take this lock first: test processes that
// run at the same time on one display (ctest -j, sharded modules) would otherwise take the clipboard
// from each other.

namespace velorn::test {

class ClipboardLock {
public:
    // Waits until no other test process on this display holds the lock.
    ClipboardLock();
    ~ClipboardLock();
    ClipboardLock(const ClipboardLock&) = delete;
    ClipboardLock& operator=(const ClipboardLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace velorn::test
