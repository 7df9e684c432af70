"""A recording's annotation files packed into one archive that grows a window at a time, crash-safe.

`OUT/<date>/<video>.tar.gz` is a concatenation of gzip members, one per
window, each a tar of that window's files (`<window>/.vexo-window.json`
first, then `<window>/output_pp_<n>.json` by frame number) without the tar
end-of-archive blocks; a complete recording's archive ends with one more
member holding only those blocks. The concatenation is one tar.gz stream that
`tar -xzf` and Python's `tarfile` read without this package.

The small record `OUT/<date>/.<video>.vexo-store.json` (replaced whole after
every append) holds the settings the files were made with, the committed
length of the archive and each window's (name, offset, length) and what is
needed to extract its frames again. A window is appended with O_APPEND, then
flushed and synced, and only then named in the record: a worker killed in
between leaves bytes past the committed length, which readers never read and
the next writer cuts off before it appends. One window is read alone by
seeking to its member.

A writer may be given a fence (lock.HeldLock): it is checked before each
append and each commit, so a task whose run lost the output's lock to a rerun
writes nothing more into a store the rerun now writes.
"""
import gzip
import io
import json
import os
import re
import tarfile
import time
import zlib

from vexo_pipeline.annotation_files import ANNOTATION_FILE, WINDOW_RECORD
from vexo_pipeline.files import write_text_whole

FORMAT = "vexo-store 1"
WINDOW_NAME = re.compile(r"[^/\\\x00]+min_to_[^/\\\x00]+min")
RECORD_SUFFIX = ".vexo-store.json"
TAR_BLOCK = 512


class StoreError(Exception):
    """A store that cannot be used: unreadable, damaged, or written with other settings."""


class SettingsDiffer(StoreError):
    """The store was written with other settings than this run's."""


def archive_path(out, date, video):
    return os.path.join(out, date, f"{video}.tar.gz")


def record_path(out, date, video):
    return os.path.join(out, date, f".{video}{RECORD_SUFFIX}")


def differing_setting(stored, wanted):
    """The first setting whose value differs, as 'name: stored X, this run Y', or None."""
    for name in sorted(set(stored) | set(wanted)):
        if stored.get(name) != wanted.get(name):
            return f"{name}: stored {stored.get(name)!r}, this run {wanted.get(name)!r}"
    return None


def check_settings(stored, wanted, where):
    difference = differing_setting(stored, wanted)
    if difference is not None:
        raise SettingsDiffer(f"{where} was written with other settings ({difference}); write this run to "
                             f"another folder")


class RecordingStore:
    """One recording's archive and record.

    A writer gives `settings` (a JSON-able dict of what decides the files) and
    `about` (what else the record keeps of the recording); a store written
    with other settings is refused, and may give a `fence` whose `check()`
    raises when the writer must stop. A reader gives neither.
    """

    def __init__(self, out, date, video, settings=None, about=None, fence=None):
        self.fence = fence
        self.archive = archive_path(out, date, video)
        self.record_file = record_path(out, date, video)
        self.record = self._read_record()
        if settings is not None:
            if self.record is None:
                self.record = {"format": FORMAT, "settings": settings, **(about or {}), "length": 0,
                               "complete": False, "windows": []}
            check_settings(self.record["settings"], settings, self.archive)
        self.entries = {entry["window"]: entry for entry in (self.record or {}).get("windows", [])}
        self._cut = False

    def _read_record(self):
        try:
            with open(self.record_file, encoding="utf-8") as file:
                record = json.load(file)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as error:
            raise StoreError(f"cannot read the store record {self.record_file}: {error}") from None
        if not isinstance(record, dict) or record.get("format") != FORMAT:
            raise StoreError(f"{self.record_file} is not a store record of this version ({FORMAT})")
        return record

    @property
    def complete(self):
        return bool(self.record and self.record["complete"])

    def entry(self, window):
        return self.entries.get(window)

    # ---- writing --------------------------------------------------------------------------------

    def append(self, window, files, details):
        """Appends a window's files ((name, bytes) pairs, its record first) and commits it.

        `details` (JSON-able) is kept in the window's entry of the store record.
        Returns True when bytes an interrupted writer left past the committed
        length were cut off first.
        """
        if window in self.entries:
            raise StoreError(f"{self.archive} already holds the window {window}")
        member = gzip.compress(b"".join(_tar_entry(f"{window}/{name}", data) for name, data in files), mtime=0)
        cut = self._write_member(member)
        entry = {"window": window, "offset": self.record["length"], "length": len(member), **details}
        self.record["windows"].append(entry)
        self.entries[window] = entry
        self.record["length"] += len(member)
        self._write_record()
        return cut

    def finish(self):
        """Marks the recording complete: its archive gets the tar end-of-archive blocks."""
        if self.complete:
            return
        self._write_member(gzip.compress(bytes(2 * TAR_BLOCK), mtime=0))
        self.record["length"] = os.path.getsize(self.archive)
        self.record["complete"] = True
        self._write_record()

    def _write_member(self, member):
        if self.complete:
            raise StoreError(f"{self.archive} is complete; it takes no more windows")
        os.makedirs(os.path.dirname(self.archive), exist_ok=True)
        self._check_fence()
        cut = self._cut_to_committed()
        handle = os.open(self.archive, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            written = 0
            while written < len(member):
                written += os.write(handle, member[written:])
            os.fsync(handle)
        finally:
            os.close(handle)
        return cut

    def check_length(self):
        """Raises StoreError when the archive is shorter than its record says (cut or damaged); its size."""
        committed = self.record["length"] if self.record else 0
        try:
            size = os.path.getsize(self.archive)
        except FileNotFoundError:
            size = 0
        if size < committed:
            raise StoreError(f"{self.archive} is shorter ({size} bytes) than its record says ({committed})")
        return size

    def _cut_to_committed(self):
        """Cuts what an interrupted append left past the committed length; True when there was some."""
        committed = self.record["length"]
        if self.check_length() > committed:
            os.truncate(self.archive, committed)
            return True
        return False

    def _check_fence(self):
        if self.fence is not None:
            self.fence.check()

    def _write_record(self):
        self._check_fence()
        write_text_whole(self.record_file, json.dumps(self.record))

    # ---- reading --------------------------------------------------------------------------------

    def windows(self):
        """The committed windows' entries, in the order they were appended."""
        return list(self.entries.values())

    def read_window(self, window):
        """The window's files as (name, bytes) pairs, its record first."""
        with open(self.archive, "rb") as file:
            file.seek(self.entries[window]["offset"])
            member = file.read(self.entries[window]["length"])
        try:
            return list(_tar_files(gzip.decompress(member), window, self.archive))
        except (OSError, EOFError, zlib.error, tarfile.TarError) as error:
            raise StoreError(f"the window {window} of {self.archive} does not read: {error}") from None

    def read_window_record(self, window):
        """The window's own record (as vexo track writes it), read from the head of its member only."""
        entry = self.entries[window]
        with open(self.archive, "rb") as file:
            file.seek(entry["offset"])
            head = _Inflating(file, entry["length"])
            try:
                info = tarfile.TarInfo.frombuf(head.read(TAR_BLOCK), "utf-8", "surrogateescape")
                data = head.read(info.size)
            except (OSError, EOFError, zlib.error, tarfile.TarError) as error:
                raise StoreError(f"the window {window} of {self.archive} does not read: {error}") from None
        if info.name != f"{window}/{WINDOW_RECORD}" or len(data) != info.size:
            raise StoreError(f"the window {window} of {self.archive} does not start with its record")
        return json.loads(data)


class _Inflating:
    """The first bytes of a gzip member, inflated only as far as they are asked for."""

    def __init__(self, file, length):
        self.file = file
        self.left = length
        self.inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self.buffer = b""

    def read(self, size):
        while len(self.buffer) < size and self.left:
            chunk = self.file.read(min(self.left, 1 << 14))
            if not chunk:
                raise EOFError("the archive ends inside the window")
            self.left -= len(chunk)
            self.buffer += self.inflater.decompress(chunk)
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

def _tar_entry(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = int(time.time())
    info.mode = 0o644
    padding = -len(data) % TAR_BLOCK
    return info.tobuf(tarfile.USTAR_FORMAT, "utf-8", "strict") + data + bytes(padding)


def _tar_files(tar_bytes, window, archive):
    """(file name, bytes) of a window's tar; refuses an entry that is not one of the window's own files."""
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:") as tar:
        for member in tar:
            folder, _, name = member.name.partition("/")
            if not (member.isfile() and folder == window and (name == WINDOW_RECORD or ANNOTATION_FILE.fullmatch(name))):
                raise StoreError(f"{archive}: the window {window} holds an unexpected entry {member.name!r}")
            yield name, tar.extractfile(member).read()


def stores_in(out):
    """(date, video) of every recording store under OUT, in sorted order."""
    for date in sorted(entry.name for entry in os.scandir(out) if entry.is_dir()):
        for name in sorted(os.listdir(os.path.join(out, date))):
            if name.startswith(".") and name.endswith(RECORD_SUFFIX):
                yield date, name[1:-len(RECORD_SUFFIX)]
