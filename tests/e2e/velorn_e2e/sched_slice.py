"""A short scheduler slice for the harness's own relaying threads (the port bridges, the stand-in) and
the probes that time input: each wake-up of such a thread is served before the turn of a thread that
computes (kernels from 6.12), as the application's own input threads ask. The nice value stays, no
privilege is needed, and the flag reset-on-fork keeps the slice from the processes and threads they
start (the instances under test among them). Where the kernel or the machine has no such call it does
nothing."""

import ctypes
import os
import platform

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
