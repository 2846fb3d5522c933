"""Starts stand-ins (standin.py) by forking them from this one process, which has imported the
stand-in and everything it uses once: a start then costs what the stand-in does for its arguments,
not the interpreter's start and the imports again. Run with /usr/bin/python3 -B -E -s, like standin.py.

  standin_fork.py --socket PATH

Listens on a Unix seqpacket socket at PATH and prints {"socket": PATH} once it does (or the
stand-in's own {"error": "missing_module", ...} when it cannot import it). Each connection asks for
one stand-in: one packet of JSON {"args": [...], "cwd": "...", "env": ["NAME=VALUE", ...]} carrying
three descriptors (SCM_RIGHTS), the child's standard input, output and error. The answer is one
packet {"pid": N} carrying a pidfd of the child, or {"error": "...", "detail": "..."}; when the child
ends, one more packet {"status": W} (its wait status) follows and the connection closes. The child
runs in a session of its own and holds nothing of this process: no socket, no signal handler, no
event loop (this process never makes one). Ends on SIGTERM or SIGINT; the children it started go on
until their own owners stop them.
"""

import asyncio
import gc
import json
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import traceback

import standin

_MAX_REQUEST = 1 << 20


def _print_line(obj) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def _send(conn: socket.socket, obj, fds=()) -> None:
    try:
        socket.send_fds(conn, [json.dumps(obj).encode()], list(fds))
    except OSError:
        pass  # the caller is gone: its child ends by its own standard input


def _parse_request(data: bytes, fds):
    if len(fds) != 3:
        raise ValueError(f"expected 3 descriptors (stdin, stdout, stderr), got {len(fds)}")
    request = json.loads(data)
    if not isinstance(request, dict):
        raise ValueError("the request is not a JSON object")
    args, cwd, env = request.get("args"), request.get("cwd"), request.get("env", [])
    if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
        raise ValueError("args must be a list of strings")
    if not isinstance(cwd, str) or not cwd:
        raise ValueError("cwd must be a folder")
    if not isinstance(env, list) or not all(isinstance(e, str) and "=" in e for e in env):
        raise ValueError("env must be a list of NAME=VALUE strings")
    return args, cwd, env


def _exit_code(value) -> int:
    if value is None:
        return 0
    if isinstance(value, int):
        return value & 0xFF
    print(value, file=sys.stderr)  # as the interpreter does for sys.exit("text")
    return 1


def _run_child(args, cwd, env, fds) -> int:
    """In the forked child: becomes the stand-in that `standin.py ARGS` would be."""
    signal.set_wakeup_fd(-1)
    for sig in (signal.SIGCHLD, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    os.setsid()
    for target, fd in enumerate(fds):
        os.dup2(fd, target)
    # Nothing else stays open: not this server's sockets and pipes, nor what it was started with.
    os.closerange(3, os.sysconf("SC_OPEN_MAX"))
    os.chdir(cwd)
    os.environ.clear()
    os.environ.update(e.split("=", 1) for e in env)
    sys.argv = [standin.__file__, *args]
    try:
        code = standin.main(args)
    except SystemExit as exc:
        code = exc.code
    except KeyboardInterrupt:
        traceback.print_exc()
        code = 128 + signal.SIGINT
    except BaseException:  # what the interpreter would print for an uncaught exception
        traceback.print_exc()
        code = 1
    return _exit_code(code)


class ForkServer:
    def __init__(self, path: str) -> None:
        self._path = path
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._listener.bind(path)
        os.chmod(path, 0o600)
        self._listener.listen(64)
        self._listener.setblocking(False)
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._children = {}  # pid -> the connection that asked for it, told its status at its end
        self._stopping = False
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        # Children are reaped only from the loop, never from a handler: a pid stays ours (at worst a
        # zombie) until its pidfd is taken, so it cannot name a process that came after it.
        signal.set_wakeup_fd(self._wake_w)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        signal.signal(signal.SIGTERM, self._stop)
        signal.signal(signal.SIGINT, self._stop)

    def _stop(self, *_) -> None:
        self._stopping = True

    def run(self) -> None:
        _print_line({"socket": self._path})
        while not self._stopping:
            for key, _ in self._selector.select():
                if key.fileobj is self._listener:
                    self._accept()
                elif key.fileobj == self._wake_r:
                    self._drain_wakeups()
            self._reap()
        self._selector.close()
        self._listener.close()
        os.unlink(self._path)

    def _drain_wakeups(self) -> None:
        try:
            while os.read(self._wake_r, 512):
                pass
        except BlockingIOError:
            pass

    def _reap(self) -> None:
        while self._children:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            conn = self._children.pop(pid, None)
            if conn is not None:
                _send(conn, {"status": status})
                conn.close()

    def _accept(self) -> None:
        try:
            conn, _ = self._listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        try:
            # The request is sent at once after connecting: a caller that sends nothing is dropped.
            conn.settimeout(5.0)
            data, fds, _, _ = socket.recv_fds(conn, _MAX_REQUEST, 3)
        except OSError as exc:
            conn.close()
            print(f"standin_fork: reading a request: {exc}", file=sys.stderr)
            return
        try:
            uid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[1]
            if uid != os.geteuid():
                raise ValueError(f"user {uid} is not this server's")
            args, cwd, env = _parse_request(data, fds)
            self._start(conn, args, cwd, env, fds)
        except ValueError as exc:
            _send(conn, {"error": "bad_request", "detail": str(exc)})
            conn.close()
        except Exception as exc:  # one request that fails here must not end the server
            traceback.print_exc()
            _send(conn, {"error": "refused", "detail": f"{type(exc).__name__}: {exc}"})
            conn.close()
        finally:
            for fd in fds:
                os.close(fd)

    def _start(self, conn, args, cwd, env, fds) -> None:
        # A fork copies only the thread that forks: one with others would leave their locks held. An
        # event loop (or its policy) made here would be shared by every child.
        if threading.active_count() != 1:
            _send(conn, {"error": "refused", "detail": f"{threading.active_count()} threads run here"})
            conn.close()
            return
        if getattr(asyncio.events, "_event_loop_policy", None) is not None:
            _send(conn, {"error": "refused", "detail": "an event loop policy was made here"})
            conn.close()
            return
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = _run_child(args, cwd, env, fds)
            except BaseException:  # becoming the stand-in failed (a folder that is gone, say)
                traceback.print_exc()
            finally:
                try:
                    sys.stdout.flush()
                    sys.stderr.flush()
                finally:
                    os._exit(code)
        self._children[pid] = conn
        try:
            pidfd = os.pidfd_open(pid)
        except OSError:
            # Unreaped, the pid is still this child's: it goes, and its end is told as any other's.
            os.kill(pid, signal.SIGKILL)
            raise
        try:
            _send(conn, {"pid": pid}, [pidfd])
        finally:
            os.close(pidfd)


def _preload() -> None:
    """Imports every area (the stand-in imports them as it builds its application), builds one
    application, never run, and makes one test CA (loading what signing and TLS use), so that the
    children find the modules and compiled patterns in memory. OpenSSL reseeds its generator in a
    forked child, as Python's `random` does: no child's keys are another's."""
    import importlib
    import pkgutil
    import tempfile

    import areas
    from base import tls

    for info in sorted(pkgutil.iter_modules(areas.__path__), key=lambda m: m.name):
        importlib.import_module(f"{areas.__name__}.{info.name}")
    with tempfile.TemporaryDirectory(prefix="standin-fork-") as state_dir:
        domain = standin.parse_args(["--state-dir", state_dir]).domain
        standin.build_app(standin.Context(domain, state_dir))
        tls.server_context(domain, state_dir)
    # What is loaded now stays as it is: the children's collections never walk it (nor copy its pages).
    gc.freeze()


def main(argv) -> int:
    if len(argv) != 2 or argv[0] != "--socket":
        print("usage: standin_fork.py --socket PATH", file=sys.stderr)
        return standin.EXIT_USAGE
    path = os.path.abspath(argv[1])
    _preload()
    try:
        if os.path.exists(path):
            os.unlink(path)
        server = ForkServer(path)
    except OSError as exc:
        _print_line({"error": "start_failed", "detail": str(exc)})
        return standin.EXIT_START_FAILED
    server.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
