"""Which files in the review's folder are the review's: manifests, and a journal for the attempt in progress.

Each chain's task keeps the list of the files it wrote in a manifest beside its
chain pages; the driver keeps a top-level one listing the study pages and the
chain manifests. The review removes and overwrites only files a manifest
lists: anything else in the folder is the user's. A file's name is added to a
journal beside the manifest before the file is written, so the files of an
attempt that dies (a killed worker, an interrupted run) are still known as the
review's to the next attempt; the journal is removed once the new manifest is
written whole.
"""
import contextlib
import os

from vexo_pipeline.lock import LOCK_FILE
from vexo_pipeline.files import remove_empty_folders, write_text_whole

TOP_MANIFEST = ".vexo-review-manifest"
JOURNAL_SUFFIX = ".journal"


class ForeignFile(Exception):
    """A file the review would write is in its folder already, and no manifest of the review lists it."""


def chain_manifest(date, camera):
    """A chain's manifest, relative to the review's folder."""
    return f"{date}/.vexo-review-camera-{camera}.manifest"


def is_chain_manifest(name):
    folder, _, base = name.rpartition("/")
    return "/" not in folder and base.startswith(".vexo-review-camera-") and base.endswith(".manifest")


def earlier_review(out):
    """Whether `out` holds the top-level manifest of an earlier review (or the journal of one that was cut short)."""
    path = os.path.join(out, TOP_MANIFEST)
    return os.path.exists(path) or os.path.exists(path + JOURNAL_SUFFIX)


def first_file(folder):
    """Some file below `folder`, or None when there is none; the walk stops at the first.

    The run's own lock in `folder` is not counted."""
    for parent, subfolders, files in os.walk(folder):
        if parent == folder:
            files = [name for name in files if name != LOCK_FILE]
        if files:
            return os.path.join(parent, sorted(files)[0])
        subfolders.sort()
    return None


class OwnedFiles:
    """The files one part of the review owns, by their "/"-separated paths relative to `out`.

    `known`: those its manifest and journal list, and those this attempt
    recorded; `current`: those this attempt keeps. With `overwrite`, files no
    manifest lists may be overwritten too.
    """

    def __init__(self, out, manifest, overwrite=False):
        self.out = out
        self.manifest = os.path.join(out, *manifest.split("/"))
        self.journal_path = self.manifest + JOURNAL_SUFFIX
        self.overwrite = overwrite
        self.known = _listed(self.manifest) | _listed(self.journal_path)
        self.current = set()
        os.makedirs(os.path.dirname(self.manifest), exist_ok=True)
        self.journal = open(self.journal_path, "a", encoding="utf-8", errors="surrogateescape")

    def relative(self, path):
        return os.path.relpath(path, self.out).replace(os.sep, "/")

    def claim(self, path):
        """Records `path` as this attempt's before it is written; raises ForeignFile when it is not the review's."""
        name = self.relative(path)
        if name not in self.known and os.path.lexists(path) and not self.overwrite:
            raise ForeignFile(f"{path} is in the way: no earlier review wrote it, so it is left as it is "
                              "(move it away, or review with --overwrite)")
        self.record(name)

    def record(self, name):
        """Records a file by its relative name, with no check (the review's own bookkeeping files)."""
        if name not in self.current:
            self.journal.write(name + "\n")
            self.journal.flush()
            self.current.add(name)
            self.known.add(name)

    def release(self, path):
        """Takes back a claim: finish() removes the file if it is there."""
        self.current.discard(self.relative(path))

    def finish(self, top, remove=None):
        """Removes the known files this attempt does not keep, then writes the manifest whole.

        Only files inside `top` are removed, and emptied folders up to it.
        `remove(name)`, when given, is called first for each of them.
        """
        for name in sorted(self.known - self.current):
            if remove is not None:
                remove(name)
            remove_owned(self.out, name, top)
        write_text_whole(self.manifest, "".join(f"{name}\n" for name in sorted(self.current)))
        self.journal.close()
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.journal_path)

    def close(self):
        self.journal.close()


def remove_owned(out, name, top):
    """Removes the file `name` (relative to `out`) when it lies inside `top`, and the folders it leaves empty."""
    path = os.path.normpath(os.path.join(out, *name.split("/")))
    top = os.path.abspath(top)
    if os.path.commonpath([top, path]) != top or path == top or not os.path.isfile(path):
        return
    os.remove(path)
    remove_empty_folders(os.path.dirname(path), top)


def remove_listed(out, manifest):
    """Removes every file a manifest (and its journal) lists, then the manifest and its journal."""
    path = os.path.join(out, *manifest.split("/"))
    for name in _listed(path) | _listed(path + JOURNAL_SUFFIX):
        remove_owned(out, name, out)
    for listing in (path, path + JOURNAL_SUFFIX):
        remove_owned(out, os.path.relpath(listing, out).replace(os.sep, "/"), out)


def _listed(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            return {line for line in file.read().splitlines() if line}
    except FileNotFoundError:
        return set()
