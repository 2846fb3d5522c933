"""A re-entrant lock handed to its waiters in the order they came. Helper threads (a signal relay
between two pages, an event pump) take an instance's WebDriver session in a loop; with a plain lock the
releasing thread takes it straight back and a waiting test thread can starve for seconds."""

import collections
import threading


class FairRLock:
    def __init__(self):
        self._mutex = threading.Lock()
        self._owner = None
        self._depth = 0
        self._waiters = collections.deque()  # (thread id, event), first come first served

    def acquire(self) -> bool:
        me = threading.get_ident()
        with self._mutex:
            if self._owner == me:
                self._depth += 1
                return True
            if self._owner is None and not self._waiters:
                self._owner, self._depth = me, 1
                return True
            turn = threading.Event()
            self._waiters.append((me, turn))
        turn.wait()  # the releasing thread made this one the owner
        return True

    def release(self) -> None:
        with self._mutex:
            if self._owner != threading.get_ident():
                raise RuntimeError("release of a lock this thread does not hold")
            self._depth -= 1
            if self._depth:
                return
            if self._waiters:
                self._owner, turn = self._waiters.popleft()
                self._depth = 1
                turn.set()
            else:
                self._owner = None

    __enter__ = acquire

    def __exit__(self, *exc) -> None:
        self.release()
