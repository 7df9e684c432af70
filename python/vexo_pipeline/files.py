"""Files written whole: a reader sees the old file or the new one, never half of one."""
import os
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
