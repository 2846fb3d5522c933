"""One `velorn` process driven through WebKitWebDriver: its own home and XDG folders, its own service
address, commands called as the page calls them, the events its page receives, its log, and a clean
stop whose exit sequence is checked."""

import base64
import http.client
import itertools
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from . import processes
from .display import Display
from .errors import CommandError, HarnessError, Unavailable
from .fair_lock import FairRLock
from .processes import held_port

SOURCE_DIR = Path(__file__).resolve().parents[3]
BUNDLE_ID = "com.velorn.omnidesk"
BROWSER_NAME = "velorn"  # the name the application gives the driver's session
START_WAIT = 60
STOP_WAIT = 30
# The application's log line when the exit gave up waiting for one of its steps: the process then ends
# without its teardown and without its exit-code line.
EXIT_STEP_LEFT = "içinde bitmedi, beklenmeden devam ediliyor"
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")  # how each of the application's log lines begins
# The application's log line when a window's web process ended (crashed, or over its memory limit).
# A WebDriver command to that page would wait out its whole time-out: the harness fails it at once.
PAGE_GONE = "pencere: web süreci sona erdi"
PAGE_ENDED_ON_REQUEST = "neden requested"  # an end the application asked for (a window closing, the exit)
PAGE_LOOK = 0.2  # seconds between two looks at the log while a WebDriver command is under way
PAGE_GONE_LOG_WAIT = 2  # after a failed command, how long its web process's end may take to be logged
# A file in the root of an instance whose start failed: its folders (logs, thread reports) are kept, by
# every instance on that root, and the file says why.
START_FAILED = "start-failed.txt"
START_LOG_TAIL = 20  # lines of the application's log a failed start's error carries
INSPECTOR_LOOK = 0.05  # seconds between two looks at the starting application's listening sockets
SESSION_LOOK = 0.2  # seconds between two looks at the starting application while its session is asked for
ENDED_ANSWER_WAIT = 2  # seconds the driver has to answer a request whose application ended
# A WebDriver command whose HTTP read time-out (the start's `timeout`) ran out though its script limit
# was this much shorter, while the process runs, got no answer at all: the instance is stuck, and later
# commands fail at once instead of each waiting as long again.
STUCK_MARGIN = 5

# Installs, once per page, a recorder of every event the shell sends to the page.
_RECORDER = """
if (!window.__e2e) {
  const rec = { events: [], waiters: [] };
  window.__e2e = rec;
  const deliver = window.__velornEvent;
  window.__velornEvent = (name, payload) => {
    rec.events.push({ seq: rec.events.length, name, payload });
    for (const wake of rec.waiters.splice(0)) wake();
    if (deliver) deliver(name, payload);
  };
}
"""

_INVOKE = """
const [name, args, done] = arguments;
""" + _RECORDER + """
const plain = (v) => (v instanceof Uint8Array ? { __bytes: Array.from(v) } : v);
const why = (e) => (e instanceof Error ? String(e) : e === undefined ? null : e);
try {
  window.velorn.invoke(name, args).then((v) => done({ ok: true, value: plain(v) }),
                                         (e) => done({ ok: false, error: why(e) }));
} catch (e) {
  done({ ok: false, error: why(e) });
}
"""

# Starts a command in the page and keeps its answer there, so the driver is free while it runs.
_START = """
const [key, name, args] = arguments;
const calls = (window.__e2eCalls = window.__e2eCalls || {});
const slot = (calls[key] = { done: false });
const why = (e) => (e instanceof Error ? String(e) : e === undefined ? null : e);
try {
  window.velorn.invoke(name, args).then((v) => Object.assign(slot, { done: true, ok: true, value: v }),
                                         (e) => Object.assign(slot, { done: true, ok: false, error: why(e) }));
} catch (e) {
  Object.assign(slot, { done: true, ok: false, error: why(e) });
}
"""

_READY = """
const [timeoutMs, done] = arguments;
const until = Date.now() + timeoutMs;
(function look() {
  if (window.velorn && document.readyState !== "loading") {
""" + _RECORDER + """
    done(location.href);
  } else if (Date.now() > until) {
    done(null);
  } else {
    setTimeout(look, 10);
  }
})();
"""

_TAKE_EVENTS = """
const [names, since, timeoutMs, done] = arguments;
""" + _RECORDER + """
const rec = window.__e2e;
// The record's index is its events' seq: only those from `since` on are looked at.
const take = () => rec.events.slice(since).filter((e) => names.includes(e.name));
const answer = () => ({ next: rec.events.length, events: take() });
if (take().length || since > rec.events.length) {
  done(answer());
} else {
  // A wait that timed out leaves the recorder: no event wakes it again.
  let over = false;
  const timer = setTimeout(() => { over = true; done(answer()); }, timeoutMs);
  rec.waiters.push(function wake() {
    if (over) return;
    if (take().length) {
      clearTimeout(timer);
      done(answer());
    } else {
      rec.waiters.push(wake);
    }
  });
}
"""

_WAIT_EVENT = """
const [name, since, timeoutMs, done] = arguments;
""" + _RECORDER + """
const rec = window.__e2e;
// Each event is looked at once: `next` is the first not yet seen.
let next = since;
const look = () => {
  for (; next < rec.events.length; next++) {
    const e = rec.events[next];
    if (name === null || e.name === name) return e;
  }
  return undefined;
};
const found = since > rec.events.length ? { reloaded: rec.events.length } : look();
if (found) {
  done(found);
} else {
  // A wait that timed out leaves the recorder: no event wakes it again.
  let over = false;
  const timer = setTimeout(() => { over = true; done(null); }, timeoutMs);
  rec.waiters.push(function wake() {
    if (over) return;
    const f = look();
    if (f) {
      clearTimeout(timer);
      done(f);
    } else {
      rec.waiters.push(wake);
    }
  });
}
"""


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


# Runs inside the instance's bus: an unlocked keyring (its password on standard input), waits until it
# serves a default collection (up to a minute: a loaded machine's keyring takes its time, and an
# application started before it answers finds its key store unavailable), then runs the driver given
# as arguments.
_KEYRING_SCRIPT = """
printf '%s' e2e-keyring | gnome-keyring-daemon --daemonize --unlock --components=secrets >{log} 2>&1
i=0
while [ $i -lt 1200 ]; do
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \\
       org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q "/collection/"; then
    break
  fi
  i=$((i + 1))
  sleep 0.05
done
exec "$@"
"""


def _tail(path: Path, since: int, count: int) -> list:
    """The last `count` whole lines of the file at `path` from byte `since` on (none when it is missing)."""
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_size < since:
                since = 0  # rotated or replaced meanwhile
            f.seek(since)
            text = f.read().decode(errors="replace")
    except OSError:
        return []
    return [line.rstrip() for line in text.splitlines() if line.strip()][-count:]


class _DriverThread:
    """Runs an instance's WebDriver commands one at a time on a thread of its own, so that the caller
    can stop waiting for one whose page is gone. A command stuck on such a page keeps this thread
    until the driver gives up; the instance sends no other command after it."""

    def __init__(self, name: str):
        self._jobs = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, name=f"{name}-webdriver", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            job = self._jobs.get()
            if job is None:
                return
            job()

    def submit(self, fn, args) -> tuple:
        """Queues fn(*args); returns (event set once it ended, {"value"} or {"error"})."""
        done, box = threading.Event(), {}

        def job():
            try:
                box["value"] = fn(*args)
            except BaseException as e:  # handed to the caller as it is
                box["error"] = e
            finally:
                done.set()
        self._jobs.put(job)
        return done, box

    def close(self):
        self._jobs.put(None)


def _is_read_timeout(error: BaseException) -> bool:
    """Whether a WebDriver command failed because its HTTP answer did not come in time."""
    try:
        from urllib3.exceptions import ReadTimeoutError
    except ImportError:
        return False
    return isinstance(error, ReadTimeoutError)


def _describe(fn, args) -> str:
    """A driver command for a report: its name, the page command an invoke script carries, and the
    thread that sent it."""
    what = getattr(fn, "__name__", None) or repr(fn)
    if args and args[0] in (_INVOKE, _START) and len(args) > 2:
        what += f" ({args[2] if args[0] is _START else args[1]})"
    return f"{what} from thread {threading.current_thread().name}"


def velorn_executable() -> str:
    """The built executable: $VELORN_EXE (ctest sets it), else build/app/velorn."""
    exe = os.environ.get("VELORN_EXE") or str(
        Path(os.environ.get("VELORN_BUILD_DIR", SOURCE_DIR / "build")) / "app" / "velorn")
    if not os.access(exe, os.X_OK):
        raise Unavailable(f"the velorn executable is not built ({exe})")
    return exe


def driver_executable() -> str:
    driver = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
    if not os.access(driver, os.X_OK):
        raise Unavailable("WebKitWebDriver is not installed (package webkit2gtk-driver)")
    return driver


def selenium_modules():
    try:
        from selenium import webdriver
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        from selenium.webdriver.webkitgtk.options import Options
    except ImportError as e:
        raise Unavailable(f"python3-selenium is not installed ({e})")
    return webdriver, RemoteConnection, Options


class Instance:
    """
    inst = Instance("a", service=standin).start()
    inst.invoke("app_platform")          # the command's answer, or CommandError
    inst.stop()                          # app_quit, exit sequence checked, folders kept until cleanup()

    `args` go to velorn after `--automation`; `env` adds variables; `automation=False` starts it without
    the switch (no session can attach: start() raises HarnessError). `own_bus` gives the instance a
    private D-Bus session (its own names, no keyring); with `keyring` that session also runs its own
    gnome-keyring, unlocked, whose keyrings live in the instance's data folder. `netns` names a network
    namespace to run in; `service_road` is how the stand-in is reached from there: "bridge" (its
    launcher's port bridge) or "route" (the namespace's own road, NetnsPair.route_service).
    `launch_under` is a command the harness starts velorn under (its words, then velorn's command line),
    which ends by running it: what a harness test makes happen around a start.
    """

    def __init__(self, name: str, service=None, display: Display = None, args=(), env=None,
                 automation: bool = True, own_bus: bool = True, netns: str = None, root: str = None,
                 exe: str = None, browser_name: str = BROWSER_NAME, keyring: bool = False,
                 service_road: str = "bridge", page_service: bool = False, resolv_conf: str = None,
                 launch_under=()):
        self.name = name
        self.launch_under = list(launch_under)
        # The page's own requests reach the stand-in (sign-in from the page): see page_road.py.
        self.page_service = page_service
        self.page_relay = None
        # The instance in a mount namespace of its own whose /etc/resolv.conf is this file (root only).
        self.resolv_conf = resolv_conf
        # Another WebKitGTK program driven the same way (benchmarks' reference); its page has no bridge.
        self.exe = exe
        self.browser_name = browser_name
        self.service = service
        self.display = display
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.automation = automation
        self.own_bus = own_bus
        self.keyring = keyring
        self.netns = netns
        if service_road not in ("bridge", "route"):
            raise HarnessError(f"{name}: no service road {service_road!r}")
        self.service_road = service_road
        self.root = Path(root) if root else None
        self.pid = None          # the velorn process
        self.driver = None       # the selenium session
        self._script_limit = None  # the driver's script time-out last set, in seconds
        self._driver_process = None
        self._app_process = None   # what was launched: velorn, or its bus or launcher around it
        self._port = None
        self._main_handle = None
        # One WebDriver command at a time, in the order asked for: helper threads (a signal relay)
        # share the session with the test.
        self._lock = FairRLock()
        self._call_keys = itertools.count(1)
        self._commands = None      # the _DriverThread of the running session
        self._page_gone = None     # the log line saying a web process ended, once there was one
        self._log_seen = 0         # how far the log was read for it
        self._web_pids = []        # the web processes serving the page once it loaded
        self._stuck = None         # why WebDriver stopped answering for this instance, once it did
        self._unclean = False      # its process outlived the stop's wait (its folder is kept)
        self._read_wait = START_WAIT  # the HTTP read time-out of the session's commands

    # --- folders -----------------------------------------------------------------------------------
    def folder(self, kind: str) -> Path:
        """home, config, data, cache, state or runtime."""
        return self.root / kind

    @property
    def data_dir(self) -> Path:
        return self.folder("data") / BUNDLE_ID

    @property
    def config_dir(self) -> Path:
        return self.folder("config") / BUNDLE_ID

    @property
    def log_file(self) -> Path:
        return self.folder("state") / BUNDLE_ID / "logs" / "velorn.log"

    def prepare(self) -> "Instance":
        """Makes the instance's folders ahead of `start()`, for files it should find when it starts."""
        self._make_folders()
        return self

    def queue_picks(self, *answers) -> None:
        """Answers for the next file dialogs, one each in order: a path, or None for a cancel. A
        dialog with no answer queued shows the real chooser, which nobody answers."""
        self._make_folders()
        with open(self.root / "picks", "a") as f:
            for a in answers:
                f.write(("" if a is None else str(a)) + "\n")

    def record_opens(self) -> Path:
        """Makes the instance's own default opener of folders a recorder, ahead of `start()`: each path
        the application asks the desktop to open is written as a line of the file returned (no file
        manager starts)."""
        self._make_folders()
        log = self.root / "opened"
        script = self.root / "record-open"
        script.write_text(f'#!/bin/sh\nfor p in "$@"; do printf "%s\\n" "$p" >> {shlex.quote(str(log))}; done\n')
        script.chmod(0o755)
        apps = self.folder("data") / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "velorn-e2e-record-open.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Record open\nNoDisplay=true\n"
            f"Exec={script} %F\nMimeType=inode/directory;\n")
        (self.folder("config") / "mimeapps.list").write_text(
            "[Default Applications]\ninode/directory=velorn-e2e-record-open.desktop\n")
        return log

    def _make_folders(self) -> None:
        if self.root is None:
            self.root = Path(tempfile.mkdtemp(prefix=f"velorn-e2e-{self.name}-"))
        for kind in ("home", "config", "data", "cache", "state", "runtime"):
            self.folder(kind).mkdir(mode=0o700, parents=True, exist_ok=True)
        os.chmod(self.folder("runtime"), 0o700)

    def environment(self) -> dict:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "VELORN_")) and k not in ("HOME", "DBUS_SESSION_BUS_ADDRESS")}
        if not self.own_bus and "DBUS_SESSION_BUS_ADDRESS" in os.environ:
            env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        env.update({
            "HOME": str(self.folder("home")),
            "XDG_CONFIG_HOME": str(self.folder("config")),
            "XDG_DATA_HOME": str(self.folder("data")),
            "XDG_CACHE_HOME": str(self.folder("cache")),
            "XDG_STATE_HOME": str(self.folder("state")),
            "XDG_RUNTIME_DIR": str(self.folder("runtime")),
            "LC_ALL": "C.UTF-8",
            # The pages' language (the shell passes GLib's to the engine): Turkish unless a test asks
            # for another with env={"LANGUAGE": ...}.
            "LANGUAGE": "tr_TR",
            # File dialogs under automation take their answers from here (`queue_picks`).
            "VELORN_AUTOMATION_PICKS": str(self.root / "picks"),
        })
        if self.display and self.display.name:
            env["DISPLAY"] = self.display.name
        if self.service:
            env.update(self.service.env())
            if self.page_service:
                from .page_road import page_env
                env.update(page_env(self.service, self._page_road()))
        # The run's own settings of a developer: which build, the hop trace, the WebRTC stack's log.
        for name in ("VELORN_EXE", "VELORN_HOP_TRACE", "VELORN_RTC_LOG"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(self.extra_env)
        return env

    # --- start and stop ----------------------------------------------------------------------------
    def start(self, timeout: float = START_WAIT) -> "Instance":
        """Launches the application, waits until it listens on its inspector port, then starts the
        driver on that port and asks it for a session; returns once the page's bridge is loaded. A
        start that cannot go through fails at once saying where the application got to."""
        webdriver, RemoteConnection, Options = selenium_modules()
        driver_exe = driver_executable()
        exe = self.exe or velorn_executable()
        if self.display:
            self.display.start()
        elif not os.environ.get("DISPLAY"):
            raise Unavailable("no DISPLAY: run under xvfb-run or pass a Display()")
        self._make_folders()
        self.pid = None
        # Where this start's lines begin in the application's log and in driver.log, which takes the
        # standard streams of the application and of the driver (a failed start reports them).
        self._driver_log = open(self.root / "driver.log", "ab")
        self._driver_log_at_launch = self._driver_log.tell()
        try:
            self._log_at_launch = self.log_file.stat().st_size
        except OSError:
            self._log_at_launch = 0
        self._page_gone = None
        self._log_seen = self._log_at_launch
        RemoteConnection.set_timeout(timeout)
        self._read_wait = timeout

        # The inspector port stays held by a socket of the harness until the application listens on it:
        # the kernel hands a held port to no other socket (a port chosen free and let go before the
        # application opened it was taken meanwhile, by the application's own listeners among others).
        with held_port() as port:
            env = self.environment()
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
            env["GTK_OVERLAY_SCROLLING"] = "1"  # as the driver sets it for a browser it starts itself
            command = self._launch_command(exe)
            if self.own_bus:
                command = self._bus_command() + command
            self.launched_at = time.monotonic()
            self._app_process = subprocess.Popen(
                command, env=env, stdin=subprocess.DEVNULL, stdout=self._driver_log,
                stderr=subprocess.STDOUT, start_new_session=True)
            why = self._wait_inspector(port, timeout)
        if why:
            raise self._failed_start(why)

        # The driver reaches the running application on its port; it takes a free port of its own for
        # its HTTP server and the harness reads which.
        self._driver_process = subprocess.Popen(
            [driver_exe, "--port=0", f"--target=127.0.0.1:{port}"], stdin=subprocess.DEVNULL,
            stdout=self._driver_log, stderr=subprocess.STDOUT, start_new_session=True)
        self._port = self._driver_port(driver_exe, 20)
        if self._port is None:
            raise self._failed_start("WebKitWebDriver did not listen")
        options = Options()
        options.set_capability("browserName", self.browser_name)
        answer = self._ask_session(webdriver, options)
        if "ended" in answer:
            raise self._failed_start(answer["ended"])
        if "error" in answer:  # selenium raises its own kinds; any of them means no session
            # A request the driver refused (velorn refused the session, say) needs no look at
            # velorn's threads; one that got no answer does.
            raise self._failed_start(f"no WebDriver session: {answer['error']}".strip(),
                                     answered=not _is_read_timeout(answer["error"])) from None
        self.driver = answer["driver"]
        self._script_limit = None
        self._find_pid()
        if self.pid is None:
            raise self._failed_start("the velorn process was not found")
        self._commands = _DriverThread(self.name)
        self._main_handle = self._driver_call(lambda: self.driver.current_window_handle)
        self.set_script_limit(timeout)
        if not self.exe and self._driver_call(self.driver.execute_async_script, _READY, int(timeout * 1000)) is None:
            raise self._failed_start("the page did not load its bridge")
        self._web_pids = [pid for pid in processes.descendants(self.pid)
                          if os.path.basename(processes.exe_of(pid) or "") == "WebKitWebProcess"]
        return self

    def _launch_command(self, exe: str) -> list:
        """The application's command line: the executable, or a launcher that ends by running it."""
        if self.netns:
            binary = self._netns_launcher(exe)
        elif self.resolv_conf:
            binary = self._resolver_launcher(exe)
        elif self.launch_under:
            binary = self._under_launcher(exe)
        else:
            binary = exe
        return [binary, *(["--automation"] if self.automation else []), *self.args]

    def _launched(self) -> list:
        """The launched process and its descendants."""
        if self._app_process is None:
            return []
        return [self._app_process.pid, *processes.descendants(self._app_process.pid)]

    def _seek_pid(self, launched: list) -> None:
        """Sets `pid` once the velorn process is among `launched` (a launcher may start it later)."""
        if self.pid is None:
            exe = os.path.realpath(self.exe or velorn_executable())
            self.pid = next((pid for pid in launched if processes.exe_of(pid) == exe), None)

    def _ended(self, launched: list = None) -> bool:
        """Whether the application (or the launch around it) ended; `launched` as _launched() gives it,
        when it was just read."""
        self._seek_pid(self._launched() if launched is None else launched)
        return self._app_process.poll() is not None or (self.pid is not None and not self.alive())

    def _wait_inspector(self, port: int, timeout: float):
        """Waits until one of the launched processes listens on the inspector port (velorn, or in a
        namespace the bridge to it); returns why it will not, or None once it does."""
        deadline = time.monotonic() + timeout
        while True:
            launched = self._launched()
            if processes.listens_on(port, launched, os.getpid()):
                return None
            if self._ended(launched):
                return "velorn" + (f" ({self.pid})" if self.pid else "") + " ended before a WebDriver session"
            if time.monotonic() > deadline:
                return f"velorn did not listen on its inspector port {port} within {timeout} s"
            time.sleep(INSPECTOR_LOOK)

    def _ask_session(self, webdriver, options) -> dict:
        """Asks the driver for a session on the running application: {"driver"} or {"error"} as the
        request ended, or {"ended"} as soon as the application ended meanwhile (the driver would wait
        out the request's read time-out)."""
        answer = {}

        def ask():
            try:
                answer["driver"] = webdriver.Remote(command_executor=f"http://127.0.0.1:{self._port}", options=options)
            except Exception as e:
                answer["error"] = e
        asking = threading.Thread(target=ask, name=f"{self.name}-session", daemon=True)
        asking.start()
        while True:
            asking.join(SESSION_LOOK)
            if not asking.is_alive():
                return answer
            if self._ended():
                break
        # The driver answers a request whose connection the application closed: that answer says why,
        # where "ended" would not.
        asking.join(ENDED_ANSWER_WAIT)
        if not asking.is_alive():
            return answer
        # The request ends with the driver, which is ended with the rest (what the failed start's
        # report reads stays: the logs, and no process is left to look at).
        self._kill_all()
        asking.join(STOP_WAIT)
        return {"ended": "velorn" + (f" ({self.pid})" if self.pid else "") + " ended before a WebDriver session"}

    def _failed_start(self, why: str, answered: bool = False) -> HarnessError:
        """Ends what the failed start left running and returns its error, which says where the
        application got to: whether it still ran (and, unless the session was `answered` with a
        refusal, what its main thread was doing, its threads in threads-PID.txt), the last lines of
        its log since it was launched, and what it, the driver and the keyring wrote to standard error.
        The instance's folders are kept (START_FAILED)."""
        lines = []
        self._find_pid()
        if self.pid is not None and self.alive() and answered:
            lines.append(f"velorn ({self.pid}) still runs")
        elif self.pid is not None and self.alive():
            main = processes.threads_report(self.pid, self.root / f"threads-{self.pid}.txt")
            lines.append(f"velorn ({self.pid}) still runs; main thread: {main}; {self.root}/threads-{self.pid}.txt")
        elif self.pid is not None:
            lines.append(f"velorn ({self.pid}) had ended")
        else:
            lines.append("no velorn process was seen")
        log = _tail(self.log_file, self._log_at_launch, START_LOG_TAIL)
        lines.append(f"its log since the launch ({self.log_file}):" + ("\n    " + "\n    ".join(log) if log else " nothing"))
        # The driver's log holds the application's standard streams too: the lines that are not log lines.
        stderr = [line for line in _tail(self.root / "driver.log", self._driver_log_at_launch, 200)
                  if not LOG_LINE.match(line)][-8:]
        if stderr:
            lines.append("stderr of velorn and the driver:\n    " + "\n    ".join(stderr))
        if self.keyring:
            keyring = _tail(self.root / "keyring.log", 0, 5)
            if keyring:
                lines.append("keyring.log:\n    " + "\n    ".join(keyring))
        self._kill_all()
        try:
            (self.root / START_FAILED).write_text(why + "\n" + "\n".join(lines) + "\n")
        except OSError:
            pass
        return HarnessError(f"{self.name}: {why}\n  " + "\n  ".join(lines) + f"\n  (folders kept: {self.root})")

    def _driver_port(self, driver_exe: str, timeout: float):
        """The port the driver listens on, once it does; None when it ended or did not within
        `timeout` seconds."""
        driver_exe = os.path.realpath(driver_exe)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._driver_process.poll() is None:
            launched = [self._driver_process.pid, *processes.descendants(self._driver_process.pid)]
            for pid in launched:
                if processes.exe_of(pid) == driver_exe:
                    ports = processes.listening_ports(pid)
                    if ports:
                        return min(ports)
            time.sleep(0.02)
        return None

    def _bus_command(self) -> list:
        """A private session bus for the instance: its socket is a file in the instance's folders (so
        it reaches into a network namespace too) and it starts no services (no keyring: the
        application keeps its key in its 0600 key file, as where no keyring answers)."""
        bus = shutil.which("dbus-run-session")
        if not bus:
            raise Unavailable("dbus-run-session is not installed (package dbus)")
        folder = self.root / "bus"
        folder.mkdir(mode=0o700, exist_ok=True)
        config = self.root / "bus.conf"
        config.write_text(_BUS_CONFIG.format(folder=folder))
        command = [bus, f"--config-file={config}", "--"]
        if self.keyring:
            if not shutil.which("gnome-keyring-daemon"):
                raise Unavailable("gnome-keyring-daemon is not installed (package gnome-keyring)")
            if not shutil.which("dbus-send"):
                raise Unavailable("dbus-send is not installed (package dbus)")
            script = self.root / "keyring.sh"
            script.write_text(_KEYRING_SCRIPT.format(log=self.root / "keyring.log"))
            command += ["/bin/sh", str(script)]
        return command

    def _page_road(self):
        if self.page_relay is None:
            from .page_road import ServiceRelay
            self.page_relay = ServiceRelay(self.service).start()
        return self.page_relay

    def _netns_launcher(self, exe: str) -> str:
        """A script started in velorn's place: velorn inside the namespace, with bridges for the
        driver's connection, on the "bridge" road the stand-in, and with `page_service` the pages' proxy
        (netns_launch.py)."""
        launcher = self.root / "velorn-in-netns"
        bridged = self.service and self.service_road == "bridge"
        service = f" --service-port {self.service.port}" if bridged else ""
        if self.service and self.page_service:
            service += f" --page-proxy-port {self._page_road().address.rsplit(':', 1)[1]}"
        launcher.write_text(
            "#!/bin/sh\n"
            f"exec /usr/bin/python3 -B {Path(__file__).resolve().parent / 'netns_launch.py'} "
            f"--netns {self.netns} --exe {exe}{service} -- \"$@\"\n")
        launcher.chmod(0o700)
        return str(launcher)

    def _resolver_launcher(self, exe: str) -> str:
        """A script started in velorn's place: velorn (with its web processes) in a mount
        namespace of its own, where the resolver's configuration is `resolv_conf`."""
        launcher = self.root / "velorn-own-resolver"
        launcher.write_text(
            "#!/bin/sh\n"
            "exec unshare --mount --propagation private /bin/sh -c "
            "'mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"' "
            f"sh {shlex.quote(str(self.resolv_conf))} {shlex.quote(exe)} \"$@\"\n")
        launcher.chmod(0o700)
        return str(launcher)

    def _under_launcher(self, exe: str) -> str:
        """A script started in velorn's place: velorn under `launch_under`."""
        launcher = self.root / "velorn-under"
        launcher.write_text("#!/bin/sh\nexec " + " ".join(shlex.quote(w) for w in [*self.launch_under, exe])
                            + " \"$@\"\n")
        launcher.chmod(0o700)
        return str(launcher)

    def _find_pid(self) -> None:
        """Sets `pid`, looking for up to 2 s while the launch runs."""
        for _ in range(100):
            if self._app_process is None or self.pid is not None:
                return
            ended = self._app_process.poll() is not None
            self._seek_pid(self._launched())
            if ended:
                return
            time.sleep(0.02)

    def leftover_processes(self) -> list:
        """Processes still running with this instance's runtime folder (velorn and its web
        processes)."""
        mark = f"XDG_RUNTIME_DIR={self.folder('runtime')}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or not processes.is_running(int(entry)):
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def alive(self) -> bool:
        return self.pid is not None and processes.is_running(self.pid)

    def stop(self, check: bool = True) -> dict:
        """Asks the application to quit (`app_quit`), waits for the process to end and the driver with
        it. Returns {"clean", "exitSequence", "exitCode"}; with `check`, anything but a clean exit
        raises HarnessError."""
        report = {"clean": False, "exitSequence": False, "exitCode": None}
        if self.alive():
            # Without a page to ask there is no exit to wait for: the process is ended below.
            asked = not self.page_gone()
            if self.driver and asked:
                with self._lock:
                    try:
                        self._main()
                        self.set_script_limit(5)
                        self._driver_call(self.driver.execute_async_script, _INVOKE, "app_quit", {})
                    except Exception:
                        pass  # the process may be gone before the answer, its pages with it
            exited = processes.wait_gone(self.pid, STOP_WAIT if asked else 0)
        else:
            exited = self.pid is not None
        log = self.log()
        report["exitSequence"] = "çıkış: sıra bitti" in log
        for line in reversed(log.splitlines()):
            if "app: kapandı, çıkış kodu " in line:
                report["exitCode"] = int(line.rsplit(" ", 1)[1])
                break
        report["clean"] = exited and report["exitSequence"] and report["exitCode"] == 0
        why = [] if report["clean"] else self._unclean_causes(exited, log)
        self._kill_all()
        if check and not report["clean"]:
            raise HarnessError(f"{self.name}: unclean stop {report} ({'; '.join(why)}); log {self.log_file}")
        return report

    def _unclean_causes(self, exited: bool, log: str) -> list:
        """What an unclean stop's report adds: a process still there after the wait (what its threads
        were doing goes to threads-PID.txt, and the folder is kept), exit steps the exit gave up on,
        and what the process last wrote to standard error (the driver's log)."""
        why = []
        if not exited and self.alive():
            main = processes.threads_report(self.pid, self.root / f"threads-{self.pid}.txt")
            why.append(f"still running {STOP_WAIT} s after the quit (main thread: {main}; "
                       f"{self.root}/threads-{self.pid}.txt)")
            self._unclean = True
        why += [line.strip() for line in log.splitlines() if EXIT_STEP_LEFT in line]
        try:
            # Its log lines go there too: only the others.
            tail = [line for line in (self.root / "driver.log").read_text(errors="replace").splitlines()
                    if line.strip() and not LOG_LINE.match(line)][-3:]
        except OSError:
            tail = []
        if tail:
            why.append("stderr: " + " | ".join(line.strip() for line in tail))
        return why

    def _kill_all(self) -> None:
        with self._lock:
            if self.driver:
                try:
                    if self._commands:
                        self._driver_call(self.driver.quit)
                    else:
                        self.driver.quit()
                except Exception:
                    pass  # a session whose page is gone ends with its driver below
                self.driver = None
            if self._commands:
                self._commands.close()
                self._commands = None
        if self.pid and self.alive():
            processes.kill(self.pid)
            processes.wait_gone(self.pid, 10)
        # The launch (its bus, its launcher) and the driver each lead a process group of their own.
        if self._app_process or self._driver_process:
            for process in (self._app_process, self._driver_process):
                if process and process.poll() is None:
                    try:
                        os.killpg(process.pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                    try:
                        process.wait(10)
                    except subprocess.TimeoutExpired:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.wait()
            self._app_process = self._driver_process = None
            self._driver_log.close()
        # Daemons a private bus started (a keyring) leave their session group: end them by the
        # instance's own runtime folder, which only they carry.
        if self.root:
            leftovers = self.leftover_processes()
            for pid in leftovers:
                processes.kill(pid, signal.SIGTERM)
            for pid in leftovers:
                if not processes.wait_gone(pid, 5):
                    processes.kill(pid)

    def cleanup(self) -> None:
        """Stops whatever still runs and removes the instance's folders, except those of an instance
        that got stuck or outlived its stop (its log and thread reports stay for a look)."""
        self._kill_all()
        if self.page_relay is not None:
            self.page_relay.stop()
            self.page_relay = None
        if (self.root and not os.environ.get("VELORN_E2E_KEEP") and not self._stuck and not self._unclean
                and not (self.root / START_FAILED).exists()):
            shutil.rmtree(self.root, ignore_errors=True)

    # --- the page ----------------------------------------------------------------------------------
    def page_gone(self):
        """The log line saying one of the instance's web processes ended since it started; None while
        none did."""
        if self._page_gone is None:
            try:
                if os.stat(self.log_file).st_size == self._log_seen:
                    return None  # nothing written since the last look
                with open(self.log_file, "rb") as f:
                    if os.fstat(f.fileno()).st_size < self._log_seen:
                        self._log_seen = 0  # the log was rotated
                    f.seek(self._log_seen)
                    chunk = f.read()
            except OSError:
                return None
            whole = chunk[:chunk.rfind(b"\n") + 1]  # a line still being written is read next time
            self._log_seen += len(whole)
            for line in whole.decode(errors="replace").splitlines():
                if PAGE_GONE in line and PAGE_ENDED_ON_REQUEST not in line:
                    self._page_gone = line
                    break
        return self._page_gone

    def _check_page(self) -> None:
        if self.page_gone():
            raise HarnessError(f"{self.name}: the page's web process ended, WebDriver cannot reach the page: "
                               f"{self._page_gone.strip()}")

    def _driver_call(self, fn, *args):
        """fn(*args) against the driver; raises HarnessError as soon as the log says a web process
        ended, rather than waiting out the driver's time-out on a page that is gone, and once a command
        got no answer at all (`_stuck`)."""
        self._check_page()
        if self._stuck:
            raise HarnessError(self._stuck)
        if self._commands is None:
            return fn(*args)
        done, box = self._commands.submit(fn, args)
        while not done.wait(PAGE_LOOK):
            self._check_page()
        if "error" in box and self._no_answer(box["error"]):
            main = processes.threads_report(self.pid, self.root / f"threads-{self.pid}.txt")
            for pid in self._web_pids:
                processes.threads_report(pid, self.root / f"threads-{pid}.txt")
            self._stuck = (f"{self.name}: WebDriver gave no answer within {self._read_wait} s to "
                           f"{_describe(fn, args)} while the process runs (main thread: {main}; the threads "
                           f"of it and its web processes in {self.root}/threads-*.txt)")
            raise HarnessError(self._stuck) from box["error"]
        if "error" in box:
            # The driver may answer for a page whose process went with an error of its own, before the
            # log says why: when one of the page's processes is gone, the log line is waited for.
            if any(not processes.is_running(pid) for pid in self._web_pids):
                deadline = time.monotonic() + PAGE_GONE_LOG_WAIT
                while self.alive() and not self.page_gone() and time.monotonic() < deadline:
                    time.sleep(0.05)
            if self.page_gone():
                raise HarnessError(f"{self.name}: the page's web process ended, WebDriver cannot reach the page: "
                                   f"{self._page_gone.strip()}") from box["error"]
            raise box["error"]
        return box["value"]

    def _no_answer(self, error: BaseException) -> bool:
        """Whether a failed command's driver gave no answer at all, though it should have within the
        script limit, while the process runs and its page is there."""
        limit = self._script_limit or 0
        return (_is_read_timeout(error) and limit + STUCK_MARGIN < self._read_wait and self.alive()
                and not self.page_gone())

    def _main(self) -> None:
        if self._driver_call(lambda: self.driver.current_window_handle) != self._main_handle:
            self._driver_call(self.driver.switch_to.window, self._main_handle)

    def set_script_limit(self, seconds: float):
        """Sets the driver's script time-out, sparing the driver's round trip when it is unchanged."""
        if self._script_limit != seconds:
            self._driver_call(self.driver.set_script_timeout, seconds)
            self._script_limit = seconds

    def call(self, name: str, args=None, timeout: float = 30):
        """Calls a command as the page does: {"ok": True, "value"} or {"ok": False, "error"}. Bytes
        answers come as {"__bytes": [...]}. Runs in the window the session is switched to."""
        with self._lock:
            if self.driver is None:
                raise HarnessError(f"{self.name}: not running")
            self.set_script_limit(timeout)
            return self._driver_call(self.driver.execute_async_script, _INVOKE, name, {} if args is None else args)

    def invoke(self, name: str, args=None, timeout: float = 30):
        """The command's answer; a rejection raises CommandError with the rejected value."""
        answer = self.call(name, args, timeout)
        if not answer["ok"]:
            raise CommandError(name, answer["error"])
        return answer["value"]

    def invoke_error(self, name: str, args=None, timeout: float = 30):
        """The rejected value of a call that must fail; a success raises AssertionError."""
        answer = self.call(name, args, timeout)
        if answer["ok"]:
            raise AssertionError(f"{name} answered {answer['value']!r} where an error was expected")
        return answer["error"]

    def start_call(self, name: str, args=None) -> str:
        """Starts a command and returns at once (a key for `wait_call`). For a command that waits on
        something the harness must first deliver to this same instance, such as a hub event: `call`
        would hold the driver, and the delivery with it, until the command ended."""
        key = f"c{next(self._call_keys)}"
        with self._lock:
            self._driver_call(self.driver.execute_script, _START, key, name, {} if args is None else args)
        return key

    def wait_call(self, key: str, timeout: float = 60) -> dict:
        """The answer of a started command, {"ok", "value" | "error"}, once it is there."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                slot = self._driver_call(self.driver.execute_script,
                                         "return (window.__e2eCalls || {})[arguments[0]] || null;", key)
            if slot and slot.get("done"):
                return {k: v for k, v in slot.items() if k != "done"}
            if time.monotonic() > deadline:
                raise HarnessError(f"{self.name}: call {key} not answered within {timeout} s")
            time.sleep(0.1)

    def script(self, body: str, *args):
        """Runs `body` (a function body; `return` gives the result) in the current window."""
        with self._lock:
            return self._driver_call(self.driver.execute_script, body, *args)

    # Seconds a picture of the window may take (Page.capture): the engine takes it at the page's next
    # drawing, well within a second once the page changes.
    SHOT_WAIT = 30

    def screenshot_png(self, limit: float = SHOT_WAIT):
        """The current window's picture as WebDriver takes it (PNG bytes), or None when none came
        within `limit` s. Asked on a connection of its own with that read limit and no second try: the
        driver's HTTP client waits out its read time-out and then asks again three times for a GET (four
        minutes for a picture whose drawing never comes)."""
        with self._lock:
            return self._driver_call(self._screenshot_request, limit)

    def _screenshot_request(self, limit: float):
        connection = http.client.HTTPConnection("127.0.0.1", self._port, timeout=limit)
        try:
            connection.request("GET", f"/session/{self.driver.session_id}/screenshot")
            response = connection.getresponse()
            answer = json.loads(response.read())
        except TimeoutError:
            return None
        finally:
            connection.close()
        value = answer.get("value") if isinstance(answer, dict) else None
        if response.status == 200 and isinstance(value, str):
            return base64.b64decode(value)
        error = value if isinstance(value, dict) else {}
        raise HarnessError(f"{self.name}: WebDriver refused the window's picture (HTTP {response.status}): "
                           f"{error.get('error', '?')}: {error.get('message', answer)}")

    def script_async(self, body: str, *args):
        """Runs `body` as an asynchronous script in the current window: its last argument is the
        callback that gives the result."""
        with self._lock:
            return self._driver_call(self.driver.execute_async_script, body, *args)

    def event_mark(self) -> int:
        """The number of events received so far: wait_event(since=mark) looks only at later ones."""
        with self._lock:
            return self._driver_call(self.driver.execute_script, _RECORDER + "return window.__e2e.events.length;")

    def events(self, name: str = None) -> list:
        with self._lock:
            found = self._driver_call(self.driver.execute_script, _RECORDER + "return window.__e2e.events;")
        return [e for e in found if name is None or e["name"] == name]

    def wait_event(self, name: str = None, since: int = 0, match=None, timeout: float = 30):
        """The first event named `name` (any name: None) received at or after `since` for which
        `match(payload)` holds; raises HarnessError when none comes within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HarnessError(f"{self.name}: no event {name!r} within {timeout} s")
            # Waits in slices so that other users of the session get their turn.
            with self._lock:
                self.set_script_limit(left + 5)
                event = self._driver_call(self.driver.execute_async_script, _WAIT_EVENT, name, since,
                                          int(min(left, 0.1) * 1000))
            if event is None:
                continue
            if "reloaded" in event:
                raise HarnessError(f"{self.name}: the page was loaded again while waiting for {name!r}: its "
                                   f"record has {event['reloaded']} events, the wait began at {since}")
            if match is None or match(event["payload"]):
                return event
            since = event["seq"] + 1

    def take_events(self, names, since: int, wait: float) -> dict:
        """Events named in `names` from `since` on, waiting up to `wait` seconds for one:
        {"next": the count received so far, "events": [...]}. A `next` below `since` means the page
        was loaded again and its record started over."""
        with self._lock:
            if self.driver is None:
                raise HarnessError(f"{self.name}: not running")
            self.set_script_limit(wait + 10)
            return self._driver_call(self.driver.execute_async_script, _TAKE_EVENTS, list(names), since,
                                     int(wait * 1000))

    # --- windows -----------------------------------------------------------------------------------
    def window_handles(self) -> list:
        with self._lock:
            return self._driver_call(lambda: self.driver.window_handles)

    def switch_to_page(self, suffix: str, timeout: float = 10) -> str:
        """Switches the session to the window whose page address (without its query) ends with
        `suffix`; returns its handle. switch_to_main() comes back."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                for handle in self._driver_call(lambda: self.driver.window_handles):
                    self._driver_call(self.driver.switch_to.window, handle)
                    if self._driver_call(lambda: self.driver.current_url).split("?", 1)[0].endswith(suffix):
                        return handle
            time.sleep(0.05)
        self.switch_to_main()
        raise HarnessError(f"{self.name}: no window shows a page ending in {suffix!r}")

    def switch_to_main(self) -> None:
        with self._lock:
            self._main()

    # --- the log -----------------------------------------------------------------------------------
    def log(self) -> str:
        try:
            return self.log_file.read_text(errors="replace")
        except OSError:
            return ""

    def wait_log(self, text: str, timeout: float = 30) -> str:
        """The first log line holding `text`; raises HarnessError when none is written in time."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log().splitlines():
                if text in line:
                    return line
            if time.monotonic() >= deadline:
                raise HarnessError(f"{self.name}: no log line with {text!r} within {timeout} s")
            time.sleep(0.05)
