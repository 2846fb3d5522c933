"""An installed program with an interface: a real AppImage (the tests' runtime with a squashfs holding
Python and the fake program's UI server, tests/programs/ui/fake_ui.py) in its install folder, its
desktop entry, its record in installed.json (its UI opened before, so no question), and the server
started from the image as one started at login would be, with its port file written."""

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path

from .instance import Instance
from .testing import E2ECase

FAKE_UI = Path(__file__).resolve().parent.parent.parent / "programs" / "ui" / "fake_ui.py"
RUNTIME = Path(os.environ.get("VELORN_BUILD_DIR", "build")) / "tests" / "test_appimage_runtime"


def make_appimage(image: Path, files: dict):
    """Makes the AppImage `image` whose tree holds Python as usr/bin/fakeprog (AppRun links to it) and
    `files` (name in the tree: source path)."""
    tree = image.parent / (image.name + ".AppDir")
    (tree / "usr" / "bin").mkdir(parents=True)
    shutil.copy(os.path.realpath("/usr/bin/python3"), tree / "usr" / "bin" / "fakeprog")
    os.symlink("usr/bin/fakeprog", tree / "AppRun")
    for name, source in files.items():
        shutil.copy(source, tree / name)
    squashfs = image.parent / (image.name + ".squashfs")
    subprocess.run(["mksquashfs", str(tree), str(squashfs), "-quiet", "-no-progress", "-noappend", "-all-root",
                    "-noI", "-noD", "-noF", "-noX"], check=True, stdout=subprocess.DEVNULL)
    runtime = bytearray(RUNTIME.read_bytes())
    runtime[8:11] = b"AI\x02"
    image.write_bytes(bytes(runtime) + squashfs.read_bytes())
    image.chmod(0o755)
    squashfs.unlink()
    shutil.rmtree(tree)


def image_script(name: str) -> list:
    """The arguments that run `name` from the image's tree."""
    return ["-c", f"import os,runpy;runpy.run_path(os.environ['APPDIR']+'/{name}',run_name='__main__')"]


def image_env(tmp: Path, **extra) -> dict:
    """The environment the tests run their images in: from the tree extracted below `tmp` (no FUSE
    needed; a tree left by a server the test killed goes with the test's folder)."""
    tmp.mkdir(parents=True, exist_ok=True)
    return dict(os.environ, APPIMAGE_EXTRACT_AND_RUN="1", APPIMAGE_TEST_TMPDIR=str(tmp), **extra)


def start_image(args: list, **popen) -> subprocess.Popen:
    """Runs an image's command in a process group of its own: run from its extracted tree, the image's
    runtime waits for AppRun as its child, and a kill of the runtime alone would leave that child
    running, holding the test run's output open."""
    return subprocess.Popen(args, start_new_session=True, **popen)


def stop_image(proc: subprocess.Popen):
    """Ends what `start_image` started, its whole group."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=10)


def start_ui_program(inst, prog: str, name: str, url_path: str, port_file: str, log_name: str, *args: str):
    """Installs program `prog` in `inst` (prepared here) and starts its UI server, which logs each request
    path to the file `log_name` in the instance's root; `args` go to the server. Returns the server's
    process, which the caller ends, and the log's path."""
    inst.prepare()
    log = inst.root / log_name
    folder = inst.root / "apps" / prog
    folder.mkdir(parents=True)
    make_appimage(folder / "fakeprog", {"fake_ui.py": FAKE_UI})
    apps = inst.folder("data") / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / f"{prog}.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName={name}\nExec={folder / 'fakeprog'}\nPath={folder}\n")
    programs = inst.data_dir / "programs"
    programs.mkdir(parents=True, exist_ok=True)
    record = {"id": prog, "version": "1.0", "platform": "linux-appimage", "installedAt": 1, "name": name,
              "processName": "fakeprog", "launch": {"os": "linux", "desktopId": f"{prog}.desktop"},
              "ui": {"endpoint": {"transport": "http", "portFile": port_file, "handshake": "file"},
                     "urlPath": url_path}}
    (programs / "installed.json").write_text(json.dumps({"programs": {prog: record}}))
    (programs / "runtime.json").write_text(json.dumps({"uiOk": [prog]}))
    run = inst.folder("runtime") / "velorn" / "run"
    run.mkdir(parents=True)
    os.chmod(run.parent, 0o700)
    os.chmod(run, 0o700)
    env = image_env(inst.root / "tmp", XDG_RUNTIME_DIR=str(inst.folder("runtime")))
    server = start_image(
        [str(folder / "fakeprog"), *image_script("fake_ui.py"), "--port-file", port_file, "--handshake", "file",
         "--log", str(log), *args], cwd=folder, env=env, stdout=subprocess.PIPE)
    server.stdout.readline()  # its port: the port file is written
    return server, log


def requested(log: Path) -> list:
    """The request paths the UI server has logged so far."""
    try:
        return log.read_text().splitlines()
    except OSError:
        return []



class ProgramUiCase(E2ECase):
    """One instance `app` (named `INSTANCE`) whose program `PROG` ("Acme Web") serves `PAGE`; `started()`
    runs once the instance is up; the UI server ends after the instances."""

    INSTANCE = "prog"
    PROG = "acme.web"
    PAGE = "/start.html"

    @classmethod
    def start_instances(cls):
        cls.app = Instance(cls.INSTANCE, service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.server, cls.requests = start_ui_program(cls.app, cls.PROG, "Acme Web", cls.PAGE, "acme.json",
                                                    "requests.log")
        cls.app.start()
        cls.started()

    @classmethod
    def started(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            stop_image(cls.server)

    def requested(self):
        return requested(self.requests)
