"""Where a window's review reads its annotation files and frames: a folder `vexo track` wrote, or a stored window.

A folder is read where it is. A window of a `vexo run` store is unpacked into
scratch space on the worker and removed once it is reviewed. When OUT/frames
still holds the frames its files name (`--keep-frames`), they are read there.
Otherwise its files are made to name frames in scratch, and the frames are
extracted again from the recording only when they are drawn, that is for a
window with flagged frames. Until then the scratch holds only the window's
first frame: the clip loader reads the first file's image for the frames'
size, and that one frame, cut with the window's crop box (or the box its own
extraction finds) and resized by the run's settings, has the size of every
frame of the window.
"""
import contextlib
import json
import os
import shutil
import tempfile

from vexo_pipeline.annotation_files import ANNOTATION_FILE, WINDOW_RECORD
from vexo_pipeline.run.tasks import moved_image_path
from vexo_pipeline.store import RecordingStore
from vexo_pipeline.run.unpack import extract_stored_frames


class WindowFailed(Exception):
    """A step of a window's review raised; the message names the step."""


@contextlib.contextmanager
def step(what):
    try:
        yield
    except WindowFailed as error:
        raise WindowFailed(f"{what}: {error}") from error
    except Exception as error:
        raise WindowFailed(f"{what}: {type(error).__name__}: {error}") from error


@contextlib.contextmanager
def window_files(window, out=None):
    """Yields the window's files (a FolderFiles or StoredFiles), or None when it has no annotation file.

    `out` is the `vexo run` OUT a stored window (review.plan.ChainWindow.stored) is read from.
    """
    if out is None:
        yield FolderFiles(window.folder) if _has_annotation_files(window.folder) else None
        return
    if not window.stored:
        yield None
        return
    with tempfile.TemporaryDirectory(prefix="vexo-review-window-") as scratch:
        files = StoredFiles(RecordingStore(out, window.date, window.recording), window.window, scratch)
        yield files if files.has_annotation_files() else None


def _has_annotation_files(folder):
    try:
        return any(ANNOTATION_FILE.fullmatch(entry.name) for entry in os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return False


class FolderFiles:
    """A window folder as `vexo track` wrote it, read in place with the frames its files name."""

    def __init__(self, folder):
        self.folder = folder

    def prepare(self):
        check_frame_images(self.folder)

    def extract_frames(self):
        """The frames are where the files name them already."""


class StoredFiles:
    """A stored window's files, unpacked into `scratch` by prepare(); its frames extracted by extract_frames()."""

    def __init__(self, store, window, scratch):
        self.store = store
        self.window = window
        self.scratch = scratch
        self.files = [(name, data) for name, data in store.read_window(window) if name != WINDOW_RECORD]
        self.folder = os.path.join(scratch, window)
        self.frames = os.path.join(scratch, store.record["side"])
        self.kept = False  # whether the files' frames are still where they name them (--keep-frames)

    def has_annotation_files(self):
        return any(ANNOTATION_FILE.fullmatch(name) for name, _ in self.files)

    def prepare(self):
        """Writes the files into scratch, naming frames there unless the kept frames are found."""
        images = {name: _image_path(name, data) for name, data in self.files}
        first = min(images, key=lambda name: int(ANNOTATION_FILE.fullmatch(name).group(1)))
        self.kept = os.path.isdir(os.path.dirname(images[first]))
        os.makedirs(self.folder)
        for name, data in self.files:
            if not self.kept:
                data = moved_image_path(data, os.path.dirname(images[name]), self.frames)
            with open(os.path.join(self.folder, name), "wb") as file:
                file.write(data)
        self.files = None
        if self.kept:
            check_frame_images(self.folder)
        else:
            self._first_frame(os.path.join(self.frames, os.path.basename(images[first])))

    def _first_frame(self, path):
        staging = os.path.join(self.scratch, "first-frame")
        extract_stored_frames(self.store, self.store.entry(self.window), staging, first_only=True)
        written = sorted(os.listdir(os.path.join(staging, self.store.record["side"])))
        if not written:
            raise WindowFailed("the recording gives no frame at the window's start")
        os.makedirs(self.frames)
        os.replace(os.path.join(staging, self.store.record["side"], written[0]), path)
        shutil.rmtree(staging)

    def extract_frames(self):
        """Extracts every frame of the window again, where its files name them."""
        if self.kept:
            return
        shutil.rmtree(self.frames)
        extract_stored_frames(self.store, self.store.entry(self.window), self.scratch)


def _image_path(name, data):
    try:
        return json.loads(data)["image_path"]
    except (ValueError, KeyError, TypeError) as error:
        raise WindowFailed(f"{name}: {type(error).__name__}: {error}") from error


def check_frame_images(folder):
    """Names the first annotation file that is not JSON or whose frame image is missing.

    The clip loader reads only the first frame's image and fails on it with no
    path in its message; the other frames' images are opened only when drawn.
    """
    for parent, subfolders, files in os.walk(folder):
        subfolders.sort()
        for name in sorted(name for name in files if ANNOTATION_FILE.fullmatch(name)):
            with open(os.path.join(parent, name)) as file:
                image_path = _image_path(name, file.read())
            if not os.path.isfile(image_path):
                raise WindowFailed(f"{name}: its frame image is missing: {image_path}")
