"""Files written whole: a reader sees the old file or the new one, never half of one."""
import array
import os
import re
import tempfile


def write_whole(path, write):
    """Calls `write(file)` on a temporary file beside `path`, then moves it over `path` in one step.

    `write` gets a binary file object. On any failure the temporary file is
    removed and `path` is left as it was.
    """
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        with _quietly():
            os.remove(temporary)
        raise


# write_whole's temporaries: "." + the target's name + "." + mkstemp's eight random characters + ".tmp"
_TEMPORARY = re.compile(r"\.(.+)\.[a-z0-9_]{8}\.tmp")


def remove_temporaries(folder, is_target):
    """Removes the temporaries a killed writer left in `folder`, those whose target name `is_target` accepts."""
    _remove_left(folder, _TEMPORARY, is_target)


def _remove_left(folder, pattern, is_target):
    """Removes the files of `folder` whose name `pattern` matches with a target name `is_target` accepts."""
    with os.scandir(folder) as entries:
        left = [entry.path for entry in entries
                if entry.is_file() and (found := pattern.fullmatch(entry.name)) and is_target(found.group(1))]
    for path in left:
        with _quietly():
            os.remove(path)


# OrderedSpool's files: "." + the target's name + "." + mkstemp's eight random characters + ".spool"
_SPOOL = re.compile(r"\.(.+)\.[a-z0-9_]{8}\.spool")


def remove_spools(folder, is_target):
    """Removes the spools a killed run left in `folder`, those whose target name `is_target` accepts.

    Only a run that holds the folder's lock calls it: no other run is spooling there.
    """
    _remove_left(folder, _SPOOL, is_target)


def write_text_whole(path, text):
    write_whole(path, lambda file: file.write(text.encode("utf-8")))


class _quietly:
    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        return isinstance(error, OSError)


def remove_empty_folders(folder, top):
    """Removes `folder` and then each parent up to, not including, `top`, while they are empty."""
    top = os.path.abspath(top)
    folder = os.path.abspath(folder)
    while folder != top and os.path.commonpath([top, folder]) == top and not os.listdir(folder):
        os.rmdir(folder)
        folder = os.path.dirname(folder)


class OrderedSpool:
    """Blocks of lines that arrive in any order, kept on disk and written out in their order.

    A run's log can be gigabytes: its blocks go to a hidden spool file beside
    the log as the tasks finish, and only three numbers per block stay in
    memory. `write_whole(path, head, tail)` writes head, the blocks by order,
    then tail, through a temporary; `discard()` removes the spool.
    """

    def __init__(self, folder, name):
        handle, self.path = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".spool")
        self.file = os.fdopen(handle, "w+b")
        self.index = array.array("q")  # order, offset, length; flat

    def add(self, order, lines):
        self.add_text(order, "".join(f"{line}\n" for line in lines))

    def add_text(self, order, text):
        data = text.encode("utf-8")
        if not data:
            return
        offset = self.file.seek(0, os.SEEK_END)
        self.file.write(data)
        self.index.extend((order, offset, len(data)))

    def write_whole(self, path, head=(), tail=()):
        def write(file):
            file.write("".join(f"{line}\n" for line in head).encode("utf-8"))
            self.file.flush()
            blocks = sorted(range(0, len(self.index), 3), key=lambda at: (self.index[at], at))
            for at in blocks:
                self._copy(self.index[at + 1], self.index[at + 2], file)
            file.write("".join(f"{line}\n" for line in tail).encode("utf-8"))
        write_whole(path, write)

    def _copy(self, offset, length, file):
        self.file.seek(offset)
        while length:
            chunk = self.file.read(min(length, 1 << 20))
            file.write(chunk)
            length -= len(chunk)

    def discard(self):
        with _quietly():  # on a full disk, closing fails to write what is buffered: it is thrown away anyway
            self.file.close()
        with _quietly():
            os.remove(self.path)
