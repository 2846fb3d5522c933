"""Two network namespaces joined by a veth pair, for paths between instances that must look like two
machines on one LAN. Made and removed by the test itself; needs root. Traffic stays on this machine.

    with NetnsPair() as lan:          # lan.names = (ns_a, ns_b), lan.addresses = ("10.213.N.1", "10.213.N.2")
        a = Instance("a", netns=lan.names[0], ...)

An instance in a namespace reaches the stand-in and is reached by its driver through port bridges
(`bridge`): a socket listening in one namespace whose connections are carried to a port in another.
`route_service(port)` gives both namespaces a kernel road to the stand-in instead (no process between,
as a service reached over a network): an instance started with `service_road="route"` then has no
bridge of its own to the stand-in.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from contextlib import contextmanager

from .errors import HarnessError, Unavailable
from .sched_slice import short_slice

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd: int) -> None:
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


@contextmanager
def in_netns(name):
    """Runs the body with this thread in the namespace `name` (None: stay); sockets made inside stay
    in it."""
    if name is None:
        yield
        return
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(home)
    finally:
        os.close(target)
        os.close(home)


def pump(src: socket.socket, dst: socket.socket) -> None:
    """Carries what `src` sends to `dst` until either end closes, then shuts both; each chunk is carried
    on as soon as it comes, as a network would."""
    short_slice()
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _connect(ns, port: int, patience: float) -> socket.socket:
    deadline = time.monotonic() + patience
    while True:
        with in_netns(ns):
            s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            s.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def bridge(listen_ns, listen_port: int, connect_ns, connect_port: int, patience: float = 60,
           conns: list = None) -> socket.socket:
    """Listens on 127.0.0.1:listen_port in `listen_ns` and carries every connection to
    127.0.0.1:connect_port in `connect_ns` (None: this process's namespace), trying the far side for up
    to `patience` seconds (it may not listen yet). Returns the listening socket; closing it ends the
    bridge. `conns`, when given, collects the accepted connections (to cut them)."""
    with in_netns(listen_ns):
        listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(16)

    def serve(conn):
        try:
            far = _connect(connect_ns, connect_port, patience)
        except OSError:
            conn.close()
            return
        threading.Thread(target=pump, args=(conn, far), daemon=True).start()
        pump(far, conn)
        conn.close()
        far.close()

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            # Small writes go at once, as they would between the two ends without the bridge.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if conns is not None:
                conns.append(conn)
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener


def _ip(*args) -> None:
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise HarnessError(f"ip {' '.join(args)}: {done.stderr.strip()}")


def _nft(ns, rules: str) -> None:
    command = ["nft", "-f", "-"] if ns is None else ["ip", "netns", "exec", ns, "nft", "-f", "-"]
    done = subprocess.run(command, input=rules, capture_output=True, text=True)
    if done.returncode != 0:
        raise HarnessError(f"nft: {done.stderr.strip()}")


def _route_localnet(ns, ifname: str) -> None:
    # Lets 127.0.0.0/8 addresses be routed on this interface (the stand-in's loopback address, NATed).
    command = ["sysctl", "-qw", f"net.ipv4.conf.{ifname}.route_localnet=1"]
    done = subprocess.run(command if ns is None else ["ip", "netns", "exec", ns, *command],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise HarnessError(f"{' '.join(command)}: {done.stderr.strip()}")


# The service roads' /30s: 10.214.0.0/16 in this namespace, two a pair.
_ROAD_SLOTS = 16384


def _road_slots_in_use() -> set:
    done = subprocess.run(["ip", "-o", "-4", "addr", "show", "to", "10.214.0.0/16"], capture_output=True,
                          text=True)
    used = set()
    for line in done.stdout.splitlines():
        a, b, c, d = (int(x) for x in line.split()[3].split("/")[0].split("."))
        used.add((c * 256 + d) // 4)
    return used


class NetnsPair:
    """Namespaces `names[0]` and `names[1]` with the veth ends `e2e-a` and `e2e-b` holding
    `addresses[0]` and `addresses[1]` (/24), loopback up in both."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.names = (f"velorn-e2e-{tag}-a", f"velorn-e2e-{tag}-b")
        subnet = 1 + os.getpid() % 250
        self.addresses = (f"10.213.{subnet}.1", f"10.213.{subnet}.2")
        self.interfaces = ("e2e-a", "e2e-b")
        self.created = []
        # With route_service(): each namespace's end of its road to the stand-in and this namespace's.
        self.service_addresses = None  # ((inside, outside) for A, (inside, outside) for B)
        self._road_links = []
        self._road_table = None

    @staticmethod
    def check(service_road: str = "bridge") -> None:
        """Raises Unavailable (a skip) where namespaces (and, for `service_road` "route", the kernel
        road to the stand-in) cannot be made here."""
        if os.geteuid() != 0:
            raise Unavailable("network namespaces need root (the test makes and removes them itself)")
        if not shutil.which("ip"):
            raise Unavailable("ip is not installed (package iproute2)")
        if service_road == "route" and not shutil.which("nft"):
            raise Unavailable("nft is not installed (package nftables): no kernel road to the stand-in")

    def create(self) -> "NetnsPair":
        self.check()
        try:
            for name in self.names:
                _ip("netns", "add", name)
                self.created.append(name)
            veth = (f"ve{os.getpid() % 100000}a", f"ve{os.getpid() % 100000}b")
            _ip("link", "add", veth[0], "type", "veth", "peer", "name", veth[1])
            for name, end, ifname, address in zip(self.names, veth, self.interfaces, self.addresses):
                _ip("link", "set", end, "netns", name)
                _ip("-n", name, "link", "set", end, "name", ifname)
                _ip("-n", name, "addr", "add", f"{address}/24", "dev", ifname)
                _ip("-n", name, "link", "set", ifname, "up")
                _ip("-n", name, "link", "set", "lo", "up")
        except HarnessError as e:
            self.remove()
            if "Operation not permitted" in str(e):
                raise Unavailable(f"network namespaces cannot be made here: {e}")
            raise
        return self

    def route_service(self, port: int) -> "NetnsPair":
        """A kernel road from each namespace to the stand-in on 127.0.0.1:`port` here: a veth pair per
        namespace (a /30 of 10.214.0.0/16), 127.0.0.1:`port` inside NATed to this side's address and,
        arriving here on that veth only, NATed back to 127.0.0.1:`port`. The instance keeps its URL and
        the name its TLS checks; the stand-in stays on loopback, reached from nowhere else."""
        self.check("route")
        free = sorted(set(range(0, _ROAD_SLOTS, 2)) - _road_slots_in_use(),
                      key=lambda slot: (slot - 2 * (os.getpid() % (_ROAD_SLOTS // 2))) % _ROAD_SLOTS)
        if not free:
            raise HarnessError("no free /30 in 10.214.0.0/16 for the road to the stand-in")
        tag = os.getpid() % 10000000
        self._road_table = f"velorn_road_{tag}"
        addresses, rules = [], [f"table ip {self._road_table} {{",
                                "  chain pre { type nat hook prerouting priority -100;"]
        try:
            for side, (name, letter) in enumerate(zip(self.names, "ab")):
                base = (free[0] + side) * 4
                outside = f"10.214.{base // 256}.{base % 256 + 1}"
                inside = f"10.214.{base // 256}.{base % 256 + 2}"
                outer, inner = f"vs{tag}{letter}", "e2e-svc"
                _ip("link", "add", outer, "type", "veth", "peer", "name", f"vs{tag}{letter}n")
                self._road_links.append(outer)
                _ip("link", "set", f"vs{tag}{letter}n", "netns", name)
                _ip("-n", name, "link", "set", f"vs{tag}{letter}n", "name", inner)
                _ip("addr", "add", f"{outside}/30", "dev", outer)
                _ip("link", "set", outer, "up")
                _ip("-n", name, "addr", "add", f"{inside}/30", "dev", inner)
                _ip("-n", name, "link", "set", inner, "up")
                _route_localnet(name, inner)
                _route_localnet(None, outer)
                _nft(name, "table ip velorn_road {\n"
                           "  chain out { type nat hook output priority -100;"
                           f" ip daddr 127.0.0.1 tcp dport {port} dnat to {outside}; }}\n"
                           "  chain post { type nat hook postrouting priority 100;"
                           f" oifname \"{inner}\" ip saddr 127.0.0.0/8 snat to {inside}; }}\n"
                           "}\n")
                rules.append(f"    iifname \"{outer}\" ip saddr {inside} ip daddr {outside} tcp dport {port}"
                             " dnat to 127.0.0.1;")
                addresses.append((inside, outside))
            _nft(None, "\n".join([*rules, "  }", "}", ""]))
        except HarnessError:
            self._remove_road()
            raise
        self.service_addresses = tuple(addresses)
        return self

    def _remove_road(self) -> None:
        if self._road_table:
            subprocess.run(["nft", "delete", "table", "ip", self._road_table], capture_output=True)
            self._road_table = None
        for link in self._road_links:
            subprocess.run(["ip", "link", "del", link], capture_output=True)
        self._road_links.clear()

    def remove(self) -> None:
        # Removing a namespace removes the veth ends inside it, and so the pairs.
        self._remove_road()
        for name in self.created:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.created.clear()

    def run(self, side: int, command, **kwargs) -> subprocess.CompletedProcess:
        """Runs a command in namespace `side` (0 or 1)."""
        return subprocess.run(["ip", "netns", "exec", self.names[side], *command], **kwargs)

    def set_loss(self, percent: int) -> None:
        """Both ends of the line drop `percent` % of what they send (0: nothing), by a random drop in
        nftables (this kernel has no netem), and count what they send."""
        for side in (0, 1):
            self.run(side, ["nft", "delete", "table", "inet", "velorn_loss"], capture_output=True)
            dev = self.interfaces[side]
            drop = f'  oifname "{dev}" numgen random mod 100 < {percent} counter drop\n' if percent else ""
            rules = (f'table inet velorn_loss {{\n chain out {{\n  type filter hook output priority 0\n'
                     f'  oifname "{dev}" counter\n{drop} }}\n}}\n')
            done = self.run(side, ["nft", "-f", "-"], input=rules, capture_output=True, text=True)
            if done.returncode != 0:
                raise HarnessError(f"nft: {done.stderr.strip()}")

    def sent_bytes(self, side: int) -> int:
        """The bytes end `side` sent out since the last set_loss."""
        out = self.run(side, ["nft", "list", "chain", "inet", "velorn_loss", "out"], capture_output=True,
                       text=True, check=True).stdout
        return int(re.search(r"counter packets \d+ bytes (\d+)", out).group(1))

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.remove()


def cut_service(inst) -> None:
    """Cuts the stand-in off from an instance started in a namespace, as if the service went down: its
    launcher closes the stand-in's bridge and every connection through it (new ones are refused)."""
    if inst.service_road != "bridge":
        raise HarnessError(f"{inst.name}: only the bridge road to the stand-in can be cut")
    with open(f"/proc/{inst.pid}/stat") as f:
        text = f.read()
    launcher = int(text[text.rindex(")") + 2:].split()[1])
    os.kill(launcher, signal.SIGUSR1)
