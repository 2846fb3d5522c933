"""A case-insensitive, case-preserving folder for the sync tests: mounts MOUNT (through the kernel's
FUSE device, as root) over the files of BACKING, where a name is found whatever the case of its
letters, as on the file systems of other systems and of memory cards. Prints "ready" once mounted;
ends when the mount goes (umount) or on SIGTERM. A folder whose backing folder holds a file ".failing"
fails as a broken disk or network share does: listing it and looking up names in it give EIO; one
that holds the pipe ".holding" keeps a rename out of it waiting, one that holds the pipe
".holding-read" a read of a file in it (`Fs.hold`).

    case_insensitive_fs.py BACKING MOUNT
"""

import ctypes
import errno
import os
import signal
import stat
import struct
import sys

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ENTRY_HEAD = struct.Struct("<QQQQII")
OPEN_OUT = struct.Struct("<QII")

LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
MKDIR, UNLINK, RMDIR, RENAME, LINK, OPEN, READ, WRITE, STATFS, RELEASE = 9, 10, 11, 12, 13, 14, 15, 16, 17, 18
FSYNC, FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR, FSYNCDIR = 20, 25, 26, 27, 28, 29, 30
ACCESS, CREATE, INTERRUPT, DESTROY, BATCH_FORGET, RENAME2 = 34, 35, 36, 38, 42, 45
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}


class Fs:
    def __init__(self, backing: str) -> None:
        self.backing = backing
        self.paths = {1: ""}  # node id -> path below the backing folder, as spelled there
        self.ids = {"": 1}
        self.next_id = 2
        self.handles = {}
        self.next_fh = 1

    # --- names ---
    def real(self, rel: str) -> str:
        return os.path.join(self.backing, rel) if rel else self.backing

    def failing(self, rel: str) -> bool:
        return os.path.exists(os.path.join(self.real(rel), ".failing"))

    def hold(self, rel: str, pipe_name: str) -> None:
        """A rename out of a folder whose backing folder holds the pipe ".holding" (a read of a file in
        it, ".holding-read") waits, as on a slow disk, until the test has opened the pipe for writing
        and closed it; "holding" is printed when the wait begins. The pipe then goes: one call is held."""
        gate = os.path.join(self.real(rel), pipe_name)
        try:
            if not stat.S_ISFIFO(os.lstat(gate).st_mode):
                return
        except OSError:
            return
        print("holding", flush=True)
        with open(gate, "rb") as pipe:
            pipe.read()
        os.unlink(gate)

    def find(self, parent: str, name: str):
        """The entry of `parent` named `name` in any case (the exact spelling first), or None."""
        if self.failing(parent):
            raise OSError(errno.EIO, "")
        try:
            entries = os.listdir(self.real(parent))
        except OSError:
            return None
        if name in entries:
            return name
        folded = name.casefold()
        for entry in entries:
            if entry.casefold() == folded:
                return entry
        return None

    def node(self, rel: str) -> int:
        if rel not in self.ids:
            self.ids[rel] = self.next_id
            self.paths[self.next_id] = rel
            self.next_id += 1
        return self.ids[rel]

    def moved(self, old: str, new: str) -> None:
        for rel in [r for r in self.ids if r == old or r.startswith(old + "/")]:
            nid = self.ids.pop(rel)
            now = new + rel[len(old):]
            self.ids[now] = nid
            self.paths[nid] = now

    @staticmethod
    def join(parent: str, name: str) -> str:
        return f"{parent}/{name}" if parent else name

    # --- replies ---
    def attr(self, rel: str) -> bytes:
        st = os.lstat(self.real(rel))
        return ATTR.pack(st.st_ino, st.st_size, st.st_blocks, int(st.st_atime), int(st.st_mtime), int(st.st_ctime),
                         st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9, st.st_mode,
                         st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, 4096, 0)

    def entry(self, rel: str) -> bytes:
        return ENTRY_HEAD.pack(self.node(rel), 0, 0, 0, 0, 0) + self.attr(rel)

    def open_handle(self, fd: int) -> int:
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = fd
        return fh

    # --- requests ---
    def handle(self, op: int, nodeid: int, body: bytes) -> bytes:
        rel = self.paths.get(nodeid, "")

        def names(data: bytes):
            return [n.decode("utf-8", "surrogateescape") for n in data.split(b"\0")[:-1]]

        if op == INIT:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            return struct.pack("<IIIIHHIIHHI7I", 7, 31, readahead, 0, 16, 12, 128 * 1024, 1, 32, 0, 0, *([0] * 7))
        if op == LOOKUP:
            (name,) = names(body)
            found = self.find(rel, name)
            if found is None:
                raise OSError(errno.ENOENT, "")
            return self.entry(self.join(rel, found))
        if op == GETATTR:
            return struct.pack("<QII", 0, 0, 0) + self.attr(rel)
        if op == SETATTR:
            valid, _, fh, size, _, atime, mtime, _, atimens, mtimens = struct.unpack_from("<IIQQQQQQII", body)
            mode = struct.unpack_from("<I", body, 68)[0]
            path = self.real(rel)
            if valid & 8:
                if valid & 64 and fh in self.handles:
                    os.ftruncate(self.handles[fh], size)
                else:
                    os.truncate(path, size)
            if valid & 1:
                os.chmod(path, stat.S_IMODE(mode))
            if valid & (16 | 32 | 128 | 256):
                st = os.lstat(path)
                a = st.st_atime_ns if not valid & 16 else (None if valid & 128 else atime * 10**9 + atimens)
                m = st.st_mtime_ns if not valid & 32 else (None if valid & 256 else mtime * 10**9 + mtimens)
                now = None
                if a is None or m is None:
                    import time
                    now = time.time_ns()
                os.utime(path, ns=(a if a is not None else now, m if m is not None else now), follow_symlinks=False)
            return struct.pack("<QII", 0, 0, 0) + self.attr(rel)
        if op == MKDIR:
            mode, _umask = struct.unpack_from("<II", body)
            (name,) = names(body[8:])
            if self.find(rel, name) is not None:
                raise OSError(errno.EEXIST, "")
            child = self.join(rel, name)
            os.mkdir(self.real(child), mode & 0o7777)
            return self.entry(child)
        if op in (UNLINK, RMDIR):
            (name,) = names(body)
            found = self.find(rel, name)
            if found is None:
                raise OSError(errno.ENOENT, "")
            child = self.join(rel, found)
            (os.unlink if op == UNLINK else os.rmdir)(self.real(child))
            nid = self.ids.pop(child, None)
            if nid is not None:
                self.paths.pop(nid, None)
            return b""
        if op in (RENAME, RENAME2):
            newdir = struct.unpack_from("<Q", body)[0]
            rest = body[8:] if op == RENAME else body[16:]
            if op == RENAME2 and struct.unpack_from("<I", body, 8)[0] != 0:
                raise OSError(errno.EINVAL, "")
            old_name, new_name = names(rest)
            self.hold(rel, ".holding")
            new_parent = self.paths[newdir]
            found = self.find(rel, old_name)
            if found is None:
                raise OSError(errno.ENOENT, "")
            old = self.join(rel, found)
            taken = self.find(new_parent, new_name)
            new = self.join(new_parent, new_name)
            if taken is not None and self.join(new_parent, taken) != old:
                # Over another entry: it goes, the moved one takes the name as spelled now.
                os.rename(self.real(old), self.real(self.join(new_parent, taken)))
                gone = self.ids.pop(self.join(new_parent, taken), None)
                if gone is not None:
                    self.paths.pop(gone, None)
                self.moved(old, self.join(new_parent, taken))
                old = self.join(new_parent, taken)
            if old != new:
                os.rename(self.real(old), self.real(new))
                self.moved(old, new)
            return b""
        if op == LINK:
            old_id = struct.unpack_from("<Q", body)[0]
            (name,) = names(body[8:])
            if self.find(rel, name) is not None:
                raise OSError(errno.EEXIST, "")
            child = self.join(rel, name)
            os.link(self.real(self.paths[old_id]), self.real(child))
            return self.entry(child)
        if op == OPEN:
            flags = struct.unpack_from("<I", body)[0]
            fd = os.open(self.real(rel), flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOCTTY | os.O_TRUNC))
            return OPEN_OUT.pack(self.open_handle(fd), 0, 0)
        if op == CREATE:
            flags, mode = struct.unpack_from("<II", body)
            (name,) = names(body[16:])
            found = self.find(rel, name)
            if found is not None and flags & os.O_EXCL:
                raise OSError(errno.EEXIST, "")
            child = self.join(rel, found if found is not None else name)
            fd = os.open(self.real(child), (flags | os.O_CREAT) & ~os.O_NOCTTY, mode & 0o7777)
            return self.entry(child) + OPEN_OUT.pack(self.open_handle(fd), 0, 0)
        if op == READ:
            self.hold(os.path.dirname(rel), ".holding-read")
            fh, offset, size = struct.unpack_from("<QQI", body)
            return os.pread(self.handles[fh], size, offset)
        if op == WRITE:
            fh, offset, size = struct.unpack_from("<QQI", body)
            data = body[40:40 + size]
            return struct.pack("<II", os.pwrite(self.handles[fh], data, offset), 0)
        if op == RELEASE:
            fh = struct.unpack_from("<Q", body)[0]
            fd = self.handles.pop(fh, None)
            if fd is not None:
                os.close(fd)
            return b""
        if op == FSYNC:
            fh = struct.unpack_from("<Q", body)[0]
            if fh in self.handles:
                os.fsync(self.handles[fh])
            return b""
        if op in (FLUSH, ACCESS, RELEASEDIR, FSYNCDIR):
            return b""
        if op == OPENDIR:
            return OPEN_OUT.pack(0, 0, 0)
        if op == READDIR:
            if self.failing(rel):
                raise OSError(errno.EIO, "")
            _, offset, size = struct.unpack_from("<QQI", body)
            entries = [(".", stat.S_IFDIR), ("..", stat.S_IFDIR)]
            for name in sorted(os.listdir(self.real(rel))):
                st = os.lstat(self.real(self.join(rel, name)))
                entries.append((name, stat.S_IFMT(st.st_mode)))
            out = b""
            for i in range(offset, len(entries)):
                name, kind = entries[i]
                raw = name.encode("utf-8", "surrogateescape")
                record = struct.pack("<QQII", 1, i + 1, len(raw), kind >> 12) + raw
                record += b"\0" * (-len(record) % 8)
                if len(out) + len(record) > size:
                    break
                out += record
            return out
        if op == STATFS:
            s = os.statvfs(self.backing)
            return struct.pack("<QQQQQIIII6I", s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree, s.f_bsize,
                               255, s.f_frsize, 0, *([0] * 6))
        raise OSError(errno.ENOSYS, "")


def main() -> int:
    backing, mount = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
    if libc.mount(b"velorn-ci", mount.encode(), b"fuse", ctypes.c_ulong(6), options) != 0:  # nosuid, nodev
        err = ctypes.get_errno()
        print(f"mount failed: {os.strerror(err)}", flush=True)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: (libc.umount2(mount.encode(), 2), os._exit(0)))
    print("ready", flush=True)
    fs = Fs(backing)
    while True:
        try:
            request = os.read(fd, 1024 * 1024)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.ENOENT, errno.EAGAIN):
                continue
            return 0  # ENODEV: unmounted
        length, op, unique, nodeid = IN_HEADER.unpack_from(request)[:4]
        body = request[IN_HEADER.size:length]
        if op in NO_REPLY:
            continue
        try:
            payload, error = fs.handle(op, nodeid, body), 0
        except OSError as e:
            payload, error = b"", -(e.errno or errno.EIO)
        except Exception:  # a fault of this helper: the caller sees EIO
            payload, error = b"", -errno.EIO
        try:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), error, unique) + payload)
        except OSError:
            pass
        if op == DESTROY:
            return 0


if __name__ == "__main__":
    sys.exit(main())
