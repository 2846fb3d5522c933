"""Small process helpers: free ports, process trees under /proc, waiting for a process to end, what a
process's threads are doing."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time


def end(process, timeout: float = 10) -> None:
    """Ends a child process: SIGTERM, then SIGKILL where it is still there after `timeout` seconds."""
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def held_port():
    """A free TCP port of 127.0.0.1, held while the block runs: a socket bound to it, not listening,
    with SO_REUSEADDR. The kernel gives a held port to no socket that asks for any free port, and no
    socket can bind it without SO_REUSEADDR; one that sets it (as GLib's listeners do) binds it and
    listens on it. The block hands the port over to the process that is to listen on it, and ends
    once that process does."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def wait_port(port: int, timeout: float, alive=lambda: True) -> bool:
    """Whether 127.0.0.1:port accepts a connection within `timeout` (and while `alive()` holds)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def socket_inodes(pid: int) -> set:
    """The inodes of the sockets `pid` holds open (empty once it has gone)."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _tcp_table(pid: int, tables=("tcp", "tcp6"), remote: bool = False) -> list:
    """(local address in hex, local port, state, inode) of every socket of `tables` (TCP unless told) in
    the network namespace of `pid`; with `remote`, (remote port, state, inode)."""
    rows = []
    for table in tables:
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if remote:
                rows.append((int(fields[2].rsplit(":", 1)[1], 16), fields[3], int(fields[9])))
                continue
            address, port = fields[1].rsplit(":", 1)
            rows.append((address, int(port, 16), fields[3], int(fields[9])))
    return rows


def listening_ports(pid: int) -> set:
    """The TCP ports process `pid` listens on at 127.0.0.1 (or every IPv4 address)."""
    mine = socket_inodes(pid)
    return {port for address, port, state, inode in _tcp_table(pid, ("tcp",))
            if state == "0A" and inode in mine and address in ("0100007F", "00000000")}


def udp_ports(pid: int) -> set:
    """The UDP ports process `pid` has bound at 127.0.0.1 (or every IPv4 address)."""
    mine = socket_inodes(pid)
    return {port for address, port, _state, inode in _tcp_table(pid, ("udp",))
            if inode in mine and address in ("0100007F", "00000000")}


def held_by_others(port: int, pid: int, tables: tuple) -> bool:
    """Whether a socket of a process other than `pid` has `port` as its local port in one of `tables`
    ("tcp", "udp", ...), in the network namespace of `pid`."""
    # The table first: a socket the process makes meanwhile is then in its inodes, not taken for another's.
    table = _tcp_table(pid, tables)
    mine = socket_inodes(pid)
    return any(local == port and inode and inode not in mine for _a, local, _s, inode in table)


def listens_on(port: int, pids: list, seen_from: int) -> bool:
    """Whether one of `pids` listens on TCP `port`, in the network namespace of `seen_from`."""
    table = _tcp_table(seen_from)  # before the inodes, as in held_by_others
    mine = set()
    for pid in pids:
        mine |= socket_inodes(pid)
    return any(local == port and state == "0A" and inode in mine for _address, local, state, inode in table)


def _stat(pid: int):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])  # state, parent pid


def is_running(pid: int) -> bool:
    stat = _stat(pid)
    return stat is not None and stat[0] not in ("Z", "X")


def descendants(pid: int) -> list:
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat:
                parents[int(entry)] = stat[1]
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, ppid in parents.items():
            if ppid == parent:
                found.append(child)
                frontier.append(child)
    return found


def exe_of(pid: int):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def wait_gone(pid: int, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while is_running(pid):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def kill(pid: int, sig=signal.SIGKILL) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _read(path: str) -> str:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads_report(pid: int, path) -> str:
    """Writes what each thread of `pid` is doing to `path`: its name, state and kernel wait, and with
    gdb installed its stack. Returns the main thread's line."""
    lines = []
    try:
        tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return "process gone"
    for tid in tids:
        stat = _read(f"/proc/{pid}/task/{tid}/stat")
        state = stat[stat.rindex(")") + 2:].split()[0] if ")" in stat else "?"
        lines.append(f"{tid} {_read(f'/proc/{pid}/task/{tid}/comm')} {state} "
                     f"{_read(f'/proc/{pid}/task/{tid}/wchan')}")
    stacks = ""
    if shutil.which("gdb"):
        try:
            stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 40"],
                                    capture_output=True, text=True, timeout=120).stdout
        except subprocess.TimeoutExpired:
            stacks = "gdb did not finish within 120 s\n"
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n\n" + stacks)
    return lines[0] if lines else "no threads"
