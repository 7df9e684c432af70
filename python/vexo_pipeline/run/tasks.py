"""What one Dask worker does for `vexo run`: a chain's windows extracted, tracked and packed in turn.

Each window's frames are written by the module into scratch space (or into
OUT/frames with --keep-frames), seeded, propagated, cleaned and written by the
tracking chain's own tracker into a scratch folder, then packed into its
recording's store; its frames are removed once the next window no longer
needs them. The stored files are those `vexo extract` into OUT/frames and
`vexo track` write: each frame's `image_path` is rewritten from the scratch
folder to OUT/frames when packing (and back when a stored window seeds the
next one). A chain resumed from the store seeds its first incomplete window
from the last complete one, as `vexo track` does: that window's files are
unpacked into scratch, its frames extracted again, the refinement's memory
restored from its record.

A recording whose store is damaged fails alone, and the chain goes on with
its next recording, seeded by the initializer. Every commit to a store is
fenced by the run's lock (lock.HeldLock): a chain that outlives its run stops
once a rerun takes the lock over. A chain's scratch folder is named after its
host and worker process, so a later chain removes those of processes now gone.
"""
import json
import os
import re
import shutil
import socket
import tempfile
from dataclasses import dataclass, replace

from vexo_pipeline.annotation_files import ANNOTATION_FILE, WINDOW_RECORD
from vexo_pipeline.capture import printed_lines
from vexo_pipeline.extract.plan import is_complete, side_folder, unfinished_marker, windows_of
from vexo_pipeline.extract.tasks import WindowFailed, extract_window, probe, window_crop_memory
from vexo_pipeline.files import remove_empty_folders
from vexo_pipeline.lock import process_exists
from vexo_pipeline.models import worker_models
from vexo_pipeline.progress import WorkerProgress
from vexo_pipeline.store import RecordingStore, StoreError
from vexo_pipeline.track.plan import TrackWindow
from vexo_pipeline.track.tasks import ChainTracker, WindowRow


@dataclass(frozen=True)
class RunSettings:
    """`vexo run`'s settings: the extraction's (output: OUT/frames) and the tracking's (annotations: OUT)."""
    extract: object                 # ExtractSettings
    track: object                   # TrackSettings
    scratch: str = None             # where a worker writes frames; None: its temporary folder
    keep_frames: bool = False       # keep the frames in OUT/frames
    measure: bool = False           # measure each chain into OUT/measures as its windows are stored

    @property
    def out(self):
        return self.track.annotations

    def stored(self):
        """The settings that decide a window's files, as the store keeps them."""
        extract, track = self.extract, self.track
        return {"time_step": repr(extract.time_step), "resize_dim": list(extract.resize_dim or []) or None,
                "frame_skip": extract.frame_skip, "left_crop": extract.left_crop, "crop": extract.crop,
                "pigs": track.pigs, "seed_step": track.seed_step, "pen": track.pen,
                "camera_pens": [list(pair) for pair in track.camera_pens], "stack_min_frame": track.stack_min_frame,
                "stack_area": track.stack_area, "stack_min_count": track.stack_min_count}


@dataclass(frozen=True)
class RunChain:
    """One camera's recordings of one date (extract.plan.Recording), in time order."""
    camera: str
    date: str
    recordings: tuple

    @property
    def label(self):
        return f"camera {self.camera}, {self.date}"


def window_name(window):
    """'<start>min_to_<end>min': the window's folder name."""
    return os.path.basename(os.path.dirname(window.folder))


def run_chain(chain, settings, model_factory, crop_found=None, topic=None, fence=None):
    """Extracts, tracks and stores every window of `chain` not yet in its recordings' stores; a ChainResult.

    `fence` (lock.HeldLock) is checked before every commit to a store.
    """
    with printed_lines(with_stderr=True) as loading:
        models = worker_models(model_factory)
    scratch_root = settings.scratch or tempfile.gettempdir()
    os.makedirs(scratch_root, exist_ok=True)
    remove_orphaned_scratch(scratch_root)
    with tempfile.TemporaryDirectory(prefix=f"{_scratch_prefix()}{os.getpid()}-", dir=scratch_root) as scratch:
        result = _ChainRun(chain, settings, models, crop_found, scratch, WorkerProgress(topic), fence).run()
    result.loading_lines = loading
    return result


def _scratch_prefix():
    """A chain's scratch folder is named '<this prefix><worker process id>-<random>'."""
    return f"vexo-run-{socket.gethostname()}-"


def remove_orphaned_scratch(root):
    """Removes the scratch folders left in `root` by chains of this host's worker processes that are gone."""
    left = re.compile(re.escape(_scratch_prefix()) + r"(\d+)-")
    with os.scandir(root) as entries:
        orphaned = [entry.path for entry in entries
                    if (found := left.match(entry.name)) and entry.is_dir(follow_symlinks=False)
                    and not process_exists(int(found.group(1)))]
    for path in orphaned:
        shutil.rmtree(path, ignore_errors=True)


class _ChainRun:
    def __init__(self, chain, settings, models, crop_found, scratch, progress, fence=None):
        self.chain = chain
        self.settings = settings
        self.fence = fence
        self.crop_found = crop_found
        self.progress = progress
        self.tracker = ChainTracker(chain, settings.track, models, scratch, progress)
        self.result = self.tracker.result
        self.frames_root = settings.extract.output if settings.keep_frames else os.path.join(scratch, "frames")
        self.annotations_root = os.path.join(scratch, "annotations")
        self.frame_settings = replace(settings.extract, output=self.frames_root)
        self.previous = None  # what seeds the next window: a _ScratchWindow, a _StoredWindow, or None
        self.measure = _chain_measure(settings, chain)

    def run(self):
        for recording in self.chain.recordings:
            self._run_recording(recording)
        self._set_previous(None)
        if self.measure is not None:
            self.measure.finish()
        self.progress.flush()
        return self.result

    def _run_recording(self, recording):
        try:
            self._run_stored_recording(recording)
        except StoreError as error:
            self._set_previous(None)
            self.result.rows.append(WindowRow(
                recording.camera, recording.date, recording.video_name, "",
                failure=f"{error}; move its archive and record aside (or remove them) and run again"))

    def _run_stored_recording(self, recording):
        store = RecordingStore(self.settings.out, recording.date, recording.video_name, self.settings.stored(),
                               {"video_path": recording.video_path, "camera": recording.camera,
                                "side": side_folder(self.settings.extract)}, self.fence)
        store.check_length()
        probed = probe(recording.video_path, self.settings.extract)
        if not probed.opened:
            self.result.rows.append(WindowRow(recording.camera, recording.date, recording.video_name, "",
                                              failure="the recording could not be opened"))
            return
        complete = True
        windows = list(windows_of(recording, probed.minutes, self.frame_settings))
        self.progress.plan(sum(store.entry(window_name(window)) is None for window in windows))
        for window in windows:
            name = window_name(window)
            if store.entry(name) is not None:
                row = self._stored(store, name, window)
            else:
                row = self._run_window(store, name, window)
                complete = complete and store.entry(name) is not None
            self.result.rows.append(row)
        if complete:
            store.finish()

    def _stored(self, store, name, window):
        record = store.read_window_record(name)
        row = WindowRow(**record["row"])
        if self.measure is not None:
            self.measure.stored(window.recording.video_name, name)
        if record["centroids"] is not None:
            self.tracker.restore_refiner(record["centroids"])
        self._set_previous(_StoredWindow(self, store, name, window) if row.pigs_seeded and not row.failure
                           else None)
        return row

    def _run_window(self, store, name, window):
        scratch = _ScratchWindow(self, window, name)
        propagated = self.result.propagated
        with printed_lines(with_stderr=True) as lines:
            row = self._extract_and_track(scratch)
        self.result.lines[scratch.track.label] = lines
        try:
            if os.path.exists(scratch.record):
                store.append(name, scratch.packed_files(), {
                    "start": window.start_min, "end": window.end_min,
                    "crop": list(window_crop_memory(window, self.crop_found).get(window.camera, ())) or None})
                if self.measure is not None:
                    self.measure.stored_now(window.recording.video_name, name, window.folder)
        except BaseException:
            scratch.discard()
            raise
        self.progress.add(windows=1, frames=self.result.propagated - propagated)
        self._set_previous(scratch if os.path.exists(scratch.record) and row.pigs_seeded and not row.failure
                           else None)
        if self.previous is not scratch:
            scratch.discard()
        return row

    def _extract_and_track(self, scratch):
        track = scratch.track
        try:
            for line in scratch.extract_frames():
                print(line)
        except WindowFailed as failure:
            for line in failure.lines:
                print(line)
            return WindowRow(track.camera, track.date, track.recording, track.window, failure=failure.error)
        previous = self.previous.seed() if self.previous is not None else None
        return self.tracker.track_window(track, previous)

    def _set_previous(self, seed):
        if self.previous is not None and self.previous is not seed:
            self.previous.discard()
        self.previous = seed
        if isinstance(seed, _ScratchWindow):
            seed.keep_first_image_only()


def _chain_measure(settings, chain):
    """What measures the chain as its windows are stored (--measure), or None."""
    if not (settings.measure and chain.recordings):
        return None
    from vexo_pipeline.measure.during_run import RunChainMeasure  # measure/ reads stores through this module

    return RunChainMeasure(settings.out, chain.date, chain.camera, chain.recordings[0].video_name)


class _ScratchWindow:
    """A window's frames and annotation files in scratch space (its frames in OUT/frames with --keep-frames)."""

    def __init__(self, run, window, name):
        self.run = run
        self.window = window
        self.track = TrackWindow(window.camera, window.recording.date, window.recording.video_name, name,
                                 window.folder, os.path.join(run.annotations_root, window.recording.date,
                                                             window.recording.video_name, name))
        self.record = os.path.join(self.track.annotations, WINDOW_RECORD)

    def seed(self):
        return self.track

    def extract_frames(self):
        """The module's printed lines of the window's extraction (none when --keep-frames kept it)."""
        if self.run.settings.keep_frames and is_complete(self.window.folder):
            return []
        lines, _ = extract_window(self.window, self.run.frame_settings, self.run.crop_found)
        return lines

    def annotation_files(self):
        """The window's annotation file names by frame number."""
        names = [name for name in os.listdir(self.track.annotations) if ANNOTATION_FILE.fullmatch(name)]
        return sorted(names, key=lambda name: int(re.sub(r"\D", "", name)))

    def packed_files(self):
        """(name, bytes) to store: the record first, then the annotation files with their stored image paths."""
        files = [(WINDOW_RECORD, _read(self.record))]
        for name in self.annotation_files():
            data = _read(os.path.join(self.track.annotations, name))
            files.append((name, moved_image_path(data, self.run.frames_root, self.run.settings.extract.output)))
        return files

    def keep_first_image_only(self):
        """Frees the window's frames but the one the clip loader reads when this window seeds the next."""
        if self.run.settings.keep_frames:
            return
        first = self.annotation_files()[0]
        keep = json.loads(_read(os.path.join(self.track.annotations, first)))["image_path"]
        for name in os.listdir(self.window.folder):
            if os.path.join(self.window.folder, name) != keep:
                os.remove(os.path.join(self.window.folder, name))

    def discard(self):
        shutil.rmtree(self.track.annotations, ignore_errors=True)
        _remove_empty_parents(self.track.annotations, self.run.annotations_root)
        if not self.run.settings.keep_frames:
            shutil.rmtree(self.window.folder, ignore_errors=True)
            marker = unfinished_marker(self.window.folder)
            if os.path.exists(marker):
                os.remove(marker)
            _remove_empty_parents(self.window.folder, self.run.frames_root)


class _StoredWindow(_ScratchWindow):
    """A complete window of the store that seeds the next one: unpacked into scratch only when needed."""

    def __init__(self, run, store, name, window):
        super().__init__(run, window, name)
        self.store = store
        self.unpacked = False

    def seed(self):
        if not self.unpacked:
            self.extract_frames()
            os.makedirs(self.track.annotations, exist_ok=True)
            for name, data in self.store.read_window(self.track.window):
                if name != WINDOW_RECORD:
                    data = moved_image_path(data, self.run.settings.extract.output, self.run.frames_root)
                with open(os.path.join(self.track.annotations, name), "wb") as file:
                    file.write(data)
            self.unpacked = True
        return self.track

    def keep_first_image_only(self):
        """Nothing is in scratch until the window seeds the next one."""


def _remove_empty_parents(folder, top):
    parent = os.path.dirname(folder)
    if os.path.isdir(parent):
        remove_empty_folders(parent, top)


def _read(path):
    with open(path, "rb") as file:
        return file.read()


def moved_image_path(data, source, target):
    """An annotation file's bytes with its image path moved from folder `source` to folder `target`.

    The files are json.dumps of their document, so dumping the changed document
    gives the bytes the tracker writes for frames in `target`.
    """
    if source == target:
        return data
    document = json.loads(data)
    path = document["image_path"]
    if not path.startswith(source + os.sep):
        raise ValueError(f"an annotation file names the image {path}, outside {source}")
    document["image_path"] = target + path[len(source):]
    return json.dumps(document).encode("utf-8")
