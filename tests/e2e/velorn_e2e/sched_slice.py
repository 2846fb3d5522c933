"""A short scheduler slice for the harness's own relaying threads (the port bridges, the stand-in) and
the probes that time input: each wake-up of such a thread is served before the turn of a thread that
computes (kernels from 6.12), as the application's own input threads ask. The nice value stays, no
privilege is needed, and the flag reset-on-fork keeps the slice from the processes and threads they
start (the instances under test among them). Where the kernel or the machine has no such call it does
nothing."""

import ctypes
import os
import platform
import threading

SLICE_NS = 500_000
_SYS_SCHED_SETATTR = {"x86_64": 314, "aarch64": 274}.get(platform.machine())
_RESET_ON_FORK = 0x01
_libc = ctypes.CDLL(None, use_errno=True)


class _SchedAttr(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("policy", ctypes.c_uint32), ("flags", ctypes.c_uint64),
                ("nice", ctypes.c_int32), ("priority", ctypes.c_uint32), ("runtime", ctypes.c_uint64),
                ("deadline", ctypes.c_uint64), ("period", ctypes.c_uint64)]


def short_slice(tid: int = 0) -> bool:
    """Thread `tid` (0: the calling one) keeps SCHED_OTHER and its nice value with the short slice and
    reset-on-fork. True when the kernel took it."""
    if _SYS_SCHED_SETATTR is None:
        return False
    try:
        nice = os.getpriority(os.PRIO_PROCESS, tid)
    except OSError:
        return False
    attr = _SchedAttr(ctypes.sizeof(_SchedAttr), os.SCHED_OTHER, _RESET_ON_FORK, nice, 0, SLICE_NS, 0, 0)
    return _libc.syscall(_SYS_SCHED_SETATTR, tid, ctypes.byref(attr), 0) == 0


def short_slice_process(pid: int) -> None:
    """Every thread process `pid` has now."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        short_slice(int(tid))


# velorn's own threads that carry input ask the short slice for themselves; no other of its threads has it
# but those that carry sound (their names as the kernel keeps them, 15 characters at most), which ask
# for it once they carry a stream.
INPUT_THREADS = frozenset({"kvm-capture", "kvm-inject", "velorn-kvm", "velorn-rtc"})
SOUND_THREADS = frozenset({"velorn-pulse", "link-audio-feed", "link-audio-shar", "link-mic-send"})


def slice_ns(pid: int, tid: int = None):
    """The scheduler's slice of a thread (/proc/PID/task/TID/sched), None where the kernel shows none."""
    try:
        with open(f"/proc/{pid}/task/{tid or pid}/sched") as f:
            text = f.read()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith("se.slice"):
            return int(line.split(":")[1])
    return None


def kernel_takes_short_slice() -> bool:
    """True when this kernel gives a thread that asks the short slice (6.12 and later): asked on a
    thread of its own that ends at once."""
    took = []

    def ask():
        took.append(short_slice() and slice_ns(os.getpid(), threading.get_native_id()) == SLICE_NS)
    asking = threading.Thread(target=ask)
    asking.start()
    asking.join()
    return took[0]


def threads_by_slice(pid: int) -> tuple:
    """The names of process `pid`'s threads: (those with the short slice, all of them)."""
    short, names = set(), set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        names.add(name)
        if slice_ns(pid, int(tid)) == SLICE_NS:
            short.add(name)
    return short, names
