"""What one Dask worker does for one tracking chain: seed, propagate, clean and write each window in turn.

The chain's first window (and any window after one that could not be
tracked) is seeded with `vexo_utils.initializer`; each later window with
`vexo_utils.matcher` from the previous window's loaded clip, without its
stacked boxes, and with the initializer again when the matcher fails. The seed
masks are propagated with the caller's SAM2 video predictor, cleaned by one
`Mask_Refinement` per chain and written as frame annotation files. A window is
complete once its record ".vexo-window.json" is written, after its last file:
a rerun (or the retry of a chain whose worker died) skips complete windows,
starts an incomplete one over, and seeds it from the last complete window. The
record also keeps the refinement's centroid memory as it stood after the
window, so a resumed chain cleans its masks exactly as an uninterrupted one.
"""
import json
import os
import re
import tempfile
from dataclasses import asdict, dataclass, field

import cv2
import numpy as np

import vexo_utils

from vexo_pipeline.annotation_files import ANNOTATION_FILE, WINDOW_RECORD, write_frame_annotation
from vexo_pipeline.capture import printed_lines
from vexo_pipeline.files import write_text_whole
from vexo_pipeline.models import worker_models
from vexo_pipeline.progress import WorkerProgress
from vexo_pipeline.track.plan import chain_windows, frame_paths

BOX_KEYS = 10  # the continuity steps know ten tracks, Box0 to Box9

ROUTE_INITIALIZER = "initializer"
ROUTE_MATCHER = "matcher"
ROUTE_AFTER_FAILED_MATCHER = "initializer after a failed matcher"
ROUTE_AFTER_SIZE_CHANGE = "initializer after a frame size change"
ROUTE_NONE = "none"


@dataclass
class WindowRow:
    """One line of the run summary."""
    camera: str
    date: str
    recording: str
    window: str
    frames: int = 0
    pigs_seeded: int = 0
    seed_route: str = ROUTE_NONE
    seed_frame: object = ""
    tracks_kept: str = ""
    stacked_boxes: str = ""
    resumed: bool = False
    failure: str = ""


@dataclass
class ChainResult:
    rows: list = field(default_factory=list)       # WindowRow per window, in chain order
    lines: dict = field(default_factory=dict)      # window label -> printed lines of this run
    propagated: int = 0                            # frames propagated by this run
    loading_lines: list = field(default_factory=list)  # what building the models printed, on a fresh worker


def _read_record(window):
    try:
        with open(os.path.join(window.annotations, WINDOW_RECORD)) as file:
            record = json.load(file)
        return WindowRow(**record["row"]), record["centroids"]
    except (OSError, ValueError, TypeError, KeyError):
        return None, None


def track_chain(chain, settings, model_factory, topic=None):
    """Tracks every incomplete window of `chain`; returns a ChainResult.

    The chain's windows are listed here, on the worker; each one finished is
    reported to the run's progress topic.
    """
    with printed_lines(with_stderr=True) as loading:
        models = worker_models(model_factory)
    with tempfile.TemporaryDirectory(prefix="vexo-pens-") as scratch:
        result = ChainTracker(chain, settings, models, scratch, WorkerProgress(topic)).run()
    result.loading_lines = loading
    return result


class ChainTracker:
    """Tracks a chain's windows in turn; `track_window` and `restore_refiner` serve callers that walk the
    windows themselves (with frame and annotation folders of their own)."""

    def __init__(self, chain, settings, models, scratch, progress):
        self.chain = chain
        self.settings = settings
        self.models = models
        self.scratch = scratch
        self.progress = progress
        self.refiner = None
        self.result = ChainResult()

    def run(self):
        previous = None  # the last window with annotation files, to seed the next one from
        windows = list(chain_windows(self.chain, self.settings.side))
        self.progress.plan(len(windows))
        for window in windows:
            row, centroids = _read_record(window)
            if row is None:
                propagated = self.result.propagated
                with printed_lines(with_stderr=True) as lines:
                    row = self.track_window(window, previous)
                self.result.lines[window.label] = lines
                self.progress.add(windows=1, frames=self.result.propagated - propagated)
            else:
                self.progress.plan(-1)  # done by an earlier run
                if centroids is not None:
                    self.restore_refiner(centroids)
            self.result.rows.append(row)
            previous = window if row.pigs_seeded and not row.failure else None
        self.progress.flush()
        return self.result

    def track_window(self, window, previous):
        row = WindowRow(window.camera, window.date, window.recording, window.window)
        row.resumed = _clear_partial(window.annotations)
        frames = frame_paths(window.frame_folder)
        row.frames = len(frames)
        if window.extraction_unfinished:
            row.failure = "its frame extraction is unfinished; run vexo extract again"
            return row
        if not frames:
            self._write_record(window, row)
            return row
        try:
            seeded = self._seed(window, frames, previous, row)
            if seeded is not None:
                self._propagate_and_write(window, frames, *seeded)
                row.pigs_seeded = len(seeded[1])
        except Exception as error:  # one window's failure is reported; the chain goes on
            row.failure = f"{type(error).__name__}: {error}"
            return row
        self._write_record(window, row)
        return row

    def _seed(self, window, frames, previous, row):
        """(seed frame index, object ids, seed masks), or None when no frame can be seeded."""
        sizes = _frame_sizes(previous, frames) if previous is not None else None
        if sizes is not None and sizes[0] != sizes[1]:
            # the matcher prompts this window's frames with the previous window's masks, which have their size
            print(f"the frames are {sizes[1]}, those of the previous window {previous.label} {sizes[0]}: seeded by "
                  "the initializer, not the matcher")
            row.seed_route = ROUTE_AFTER_SIZE_CHANGE
        elif previous is not None:
            seeded = self._seed_by_matcher(previous, frames, row)
            if seeded is not None:
                return seeded
            row.seed_route = ROUTE_AFTER_FAILED_MATCHER
        else:
            row.seed_route = ROUTE_INITIALIZER
        pen = self._pen(window, frames)
        masks, _, seed_index, _ = vexo_utils.initializer(
            window.frame_folder, frames, self.models.processor, self.models.detector, self.models.device,
            self.models.image_predictor, step=self.settings.seed_step, close_set_num=self.settings.pigs,
            custom_pen_json_path=pen)
        if masks is None:
            row.seed_route = ROUTE_NONE
            return None
        row.seed_frame = seed_index
        object_ids = list(range(1, len(masks) + 1))
        row.tracks_kept = " ".join(f"Box{k - 1}" for k in object_ids)
        return seed_index, object_ids, list(masks)

    def _seed_by_matcher(self, previous, frames, row):
        _, clip = vexo_utils.get_vexo_annotation_data(None, save_dir_base=previous.annotations)
        if clip is None:
            return None
        stacked = vexo_utils.find_boxes_with_small_area_from_last_video(
            clip, min_frame_id=self.settings.stack_min_frame, area_threshold=self.settings.stack_area,
            min_count=self.settings.stack_min_count)
        row.stacked_boxes = " ".join(stacked)
        absent = [f"Box{k}" for k in range(self.settings.pigs, BOX_KEYS)]  # a pen of fewer pigs tracks fewer
        masks, _, _, best, failed = vexo_utils.matcher(clip, frames, image_predictor=self.models.image_predictor,
                                                       remove_stack_box=list(stacked) + absent)
        if failed:
            return None
        row.seed_route, row.seed_frame = ROUTE_MATCHER, 0
        keys = list(best["masks_dict"])
        row.tracks_kept = " ".join(keys)
        # mask k was prompted by the k-th object of the previous window's frame: it keeps that object's id
        return 0, [int(key[len("Box"):]) + 1 for key in keys], list(masks)

    def _propagate_and_write(self, window, frames, seed_index, object_ids, masks):
        segments = _propagate(self.models.video_predictor, window.frame_folder, seed_index, object_ids, masks)
        self._refiner().custom_pen_json_path = self._pen(window, frames)
        self.refiner.process_video_segments(segments, window.frame_folder, frames)
        os.makedirs(window.annotations, exist_ok=True)
        for frame_index, by_object in sorted(segments.items()):
            write_frame_annotation(window.annotations, frame_index, frames[frame_index],
                                   {object_id: mask[0] for object_id, mask in by_object.items()})
        self.result.propagated += len(segments)

    def _refiner(self):
        """The chain's one refiner: its centroid memory follows the pigs from window to window."""
        if self.refiner is None:
            self.refiner = vexo_utils.Mask_Refinement()
        return self.refiner

    def restore_refiner(self, centroids):
        self._refiner().prev_centroids = {int(key): np.array(value) for key, value in centroids.items()}

    def _write_record(self, window, row):
        centroids = None
        if self.refiner is not None:
            centroids = {str(key): [float(v) for v in value] for key, value in self.refiner.prev_centroids.items()}
        os.makedirs(window.annotations, exist_ok=True)
        write_text_whole(os.path.join(window.annotations, WINDOW_RECORD),
                         json.dumps({"row": asdict(row), "centroids": centroids}))

    def _pen(self, window, frames):
        """The camera's pen file, or a pen of the whole frame."""
        pen = self.settings.pen_for(window.camera)
        if pen is not None:
            return pen
        height, width = cv2.imread(frames[0]).shape[:2]
        path = os.path.join(self.scratch, f"whole_frame_{width}x{height}.json")
        if not os.path.exists(path):
            with open(path, "w") as file:
                json.dump({"shapes": [{"label": "pen", "points": [[0, 0], [width, 0], [width, height],
                                                                  [0, height]]}]}, file)
        return path


def _frame_sizes(previous, frames):
    """('<width>x<height>' of the previous window's frames, of this window's), or None when either does not read.

    The previous window's size is that of the frame its first annotation file names, which the clip loader reads.
    """
    names = [name for name in os.listdir(previous.annotations) if ANNOTATION_FILE.fullmatch(name)]
    if not names:
        return None
    first = min(names, key=lambda name: int(ANNOTATION_FILE.fullmatch(name).group(1)))
    with open(os.path.join(previous.annotations, first)) as file:
        previous_image = cv2.imread(json.load(file)["image_path"])
    image = cv2.imread(frames[0])
    if previous_image is None or image is None:
        return None
    return tuple(f"{shape[1]}x{shape[0]}" for shape in (previous_image.shape, image.shape))


def _propagate(video_predictor, frame_folder, seed_index, object_ids, masks):
    """VideoSegments: frame index -> (object id -> 1 x H x W bool mask), from the seed frame to the window's end."""
    state = video_predictor.init_state(video_path=frame_folder)
    for object_id, mask in zip(object_ids, masks):
        video_predictor.add_new_mask(state, frame_idx=seed_index, obj_id=object_id, mask=np.asarray(mask) > 0)
    segments = {}
    for frame_index, ids, logits in video_predictor.propagate_in_video(state, start_frame_idx=seed_index):
        segments[frame_index] = {object_id: (logits[k] > 0).cpu().numpy() for k, object_id in enumerate(ids)}
    return segments


# What the tracker writes into a window's folder: annotation files, the record, and their temporaries.
_TRACKER_FILE = re.compile(r"(output_pp_\d+\.json|\.vexo-window\.json|\.(output_pp_\d+|\.vexo-window)\.json\..*\.tmp)")


def _clear_partial(folder):
    """Removes what an interrupted attempt left in a window's folder; True when there was something.

    Only the tracker's own files: anything else in the folder (a user's, or frames) stays.
    """
    if not os.path.isdir(folder):
        return False
    leftovers = [name for name in os.listdir(folder) if _TRACKER_FILE.fullmatch(name)]
    for name in leftovers:
        os.remove(os.path.join(folder, name))
    return bool(leftovers)
