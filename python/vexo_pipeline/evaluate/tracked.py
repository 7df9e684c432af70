"""The tracked windows of a `vexo run` OUT or a `vexo track` ANNOTATIONS folder, chain by chain, with their files.

A window's frame annotation files are read from its recording's store (OUT)
or from its folder (ANNOTATIONS); its frames are those the files name, or,
for a stored window whose frames are gone, extracted again from the recording.
"""
import contextlib
import json
import os
from dataclasses import dataclass

from vexo_pipeline.annotation_files import ANNOTATION_FILE, WINDOW_RECORD
from vexo_pipeline.review.plan import (camera_of, chain_windows, find_chains, find_store_chains, is_run_output,
                                       stored_chain_windows)
from vexo_pipeline.run.unpack import extract_stored_frames, unpacked_window
from vexo_pipeline.store import RecordingStore, StoreError
from vexo_pipeline.track.plan import WINDOW_NAME


class NotTracked(Exception):
    """A window asked for is not among the tracked windows, or its files or frames cannot be read."""


@dataclass(frozen=True)
class TrackedWindow:
    date: str
    recording: str
    window: str
    chain: int      # the chain's place in the study
    place: int      # the window's place in its chain

    @property
    def name(self):
        return f"{self.date}/{self.recording}/{self.window}"

    @property
    def camera(self):
        return camera_of(self.recording)

    @property
    def minutes(self):
        """(start, end) minute of the window in its recording."""
        found = WINDOW_NAME.fullmatch(self.window)
        return float(found.group(1)), float(found.group(2))


class TrackedStudy:
    """The windows `vexo run` stored under OUT, or `vexo track` wrote under ANNOTATIONS."""

    def __init__(self, folder):
        if not os.path.isdir(folder):
            raise NotTracked(f"not a folder: {folder}")
        self.folder = folder
        self.stored = is_run_output(folder)
        self.chains = self._chains()
        self.by_name = {window.name: window for chain in self.chains for window in chain}

    def _chains(self):
        if self.stored:
            found = [stored_chain_windows(self.folder, chain) for chain in find_store_chains(self.folder)]
        else:
            found = [[window for window in chain_windows(self.folder, chain) if os.path.isdir(window.folder)]
                     for chain in find_chains(self.folder, self.folder)]
        return [[TrackedWindow(window.date, window.recording, window.window, order, place)
                 for place, window in enumerate(windows)] for order, windows in enumerate(found)]

    def window(self, name):
        """The window 'DATE/VIDEO/WINDOW'; NotTracked when the study has no such window."""
        found = self.by_name.get(name.strip("/"))
        if found is None:
            raise NotTracked(f"no tracked window {name} in {self.folder}")
        return found

    def documents(self, window):
        """The window's frame annotation documents as (frame number, document), by frame number."""
        try:
            if self.stored:
                files = RecordingStore(self.folder, window.date, window.recording).read_window(window.window)
            else:
                files = self._folder_files(window)
            documents = [(int(ANNOTATION_FILE.fullmatch(name).group(1)), json.loads(data))
                         for name, data in files if name != WINDOW_RECORD]
        except (OSError, ValueError, StoreError) as error:
            raise NotTracked(f"the files of {window.name} do not read: {error}") from None
        return sorted(documents, key=lambda pair: pair[0])

    def _folder_files(self, window):
        folder = os.path.join(self.folder, window.date, window.recording, window.window)
        files = []
        for name in os.listdir(folder):
            if ANNOTATION_FILE.fullmatch(name):
                with open(os.path.join(folder, name), "rb") as file:
                    files.append((name, file.read()))
        return files

    @contextlib.contextmanager
    def frames(self, window, scratch=None):
        """Yields the window's (frame number, document), each document naming a frame image that exists."""
        if not self.stored:
            documents = self.documents(window)
            gone = [document["image_path"] for _, document in documents
                    if not os.path.isfile(document["image_path"])]
            if gone:
                raise NotTracked(f"the frames of {window.name} are gone ({gone[0]}); export from the OUT of "
                                 "vexo run, which extracts them again")
            yield documents
            return
        try:
            with unpacked_window(self.folder, window.date, window.recording, window.window, scratch) as folder:
                documents = TrackedStudy._read_folder(folder)
                if not documents:
                    documents = self._untracked_frames(window, folder)
                yield documents
        except StoreError as error:
            raise NotTracked(str(error)) from None

    def _untracked_frames(self, window, folder):
        """A stored window tracked to no pig (none could be seeded): its frames extracted again, each with no
        pig, so that the pigs the tracking missed there are counted."""
        store = RecordingStore(self.folder, window.date, window.recording)
        extract_stored_frames(store, store.entry(window.window), folder)
        frames = os.path.join(folder, store.record["side"])
        return [(int(os.path.splitext(name)[0]), {"image_path": os.path.join(frames, name), "detections": []})
                for name in sorted(os.listdir(frames))]

    @staticmethod
    def _read_folder(folder):
        documents = []
        for name in os.listdir(folder):
            found = ANNOTATION_FILE.fullmatch(name)
            if found:
                with open(os.path.join(folder, name), encoding="utf-8") as file:
                    documents.append((int(found.group(1)), json.load(file)))
        return sorted(documents, key=lambda pair: pair[0])
