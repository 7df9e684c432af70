"""What a measurement reads: the chains of a `vexo track` tree or a `vexo run` OUT, their windows' files, the zones.

The chains and their windows are the review's (review/plan.py): a chain is a
camera's windows of one date in time order. A window's files are read as
(name, bytes) pairs, from its folder or from its recording's store, so both
give the same measurements. A chain's files are named by its date folder and
camera, partitioned by the calendar date of its first recording.
"""
import json
import os
import re
from dataclasses import dataclass, field

from matplotlib.path import Path

from vexo_pipeline.annotation_files import ANNOTATION_FILE
from vexo_pipeline.measure.frames import annotation_documents, frame_size
from vexo_pipeline.measure.seconds import HUDDLE_EPS, Zone
from vexo_pipeline.review.plan import chain_windows, stored_chain_windows
from vexo_pipeline.store import RecordingStore, archive_path
from vexo_pipeline.track.plan import RECORDING_NAME

ZONE_NAME = re.compile(r"[A-Za-z0-9_]+")


class BadZones(ValueError):
    """A zones file that cannot be used."""


@dataclass(frozen=True)
class MeasureSettings:
    source: str                  # the `vexo track` tree or the `vexo run` OUT
    measures: str                # MEASURES
    stored: bool                 # whether `source` is a `vexo run` OUT
    zones: dict = field(default_factory=dict)   # camera -> ((name, [[x, y], ...]), ...); "" for every camera
    scale: dict = field(default_factory=dict)   # camera -> pixels per centimetre
    fps: int = None              # frames per second; None: each store's recording's own
    frame_skip: int = 1          # recording frames per extracted frame of a tree (a store records its own)
    huddle_eps: float = HUDDLE_EPS
    motion: bool = False         # whether the frames are extracted again for the motion score
    movement: bool = False       # whether each chain's tracks are also written as a netCDF file

    def zones_of(self, camera):
        return self.zones.get(camera, self.zones.get("", ()))

    def chain_settings(self, camera):
        """What decides a chain's tables: kept in its files, so a rerun knows whether they still hold."""
        return {"zones": [[name, points] for name, points in self.zones_of(camera)],
                "scale": self.scale.get(camera), "fps": self.fps, "frame_skip": self.frame_skip,
                "huddle_eps": self.huddle_eps, "motion": self.motion,
                "movement": self.movement}


def zone_paths(zones):
    return [Zone(name, Path(points)) for name, points in zones]


def chain_name(date, camera):
    return f"{date}_camera{camera}"


def chain_day(first_video):
    """The calendar date (YYYY-MM-DD) of a chain's first recording."""
    found = RECORDING_NAME.search(first_video)
    day = found.group(3)
    return f"{day[:4]}-{day[4:6]}-{day[6:]}"


def windows_of(settings, chain):
    listing = stored_chain_windows if settings.stored else chain_windows
    return listing(settings.source, chain)


class WindowReader:
    """Reads a chain's windows' files, keeping the current recording's store open."""

    def __init__(self, settings):
        self.settings = settings
        self.store = None

    def store_of(self, window):
        if (self.store is None or self.store.entry(window.window) is None
                or self.store.archive != archive_path(self.settings.source, window.date, window.recording)):
            # a store another writer appends to (vexo run --measure) is read again for its new windows
            self.store = RecordingStore(self.settings.source, window.date, window.recording)
        return self.store

    def files(self, window):
        """The window's (name, bytes) pairs, or [] when it has no annotation file."""
        if self.settings.stored:
            return self.store_of(window).read_window(window.window) if window.stored else []
        try:
            names = [entry.name for entry in os.scandir(window.folder) if ANNOTATION_FILE.fullmatch(entry.name)]
        except (FileNotFoundError, NotADirectoryError):
            return []
        files = []
        for name in names:
            with open(os.path.join(window.folder, name), "rb") as file:
                files.append((name, file.read()))
        return files


def first_frame_size(settings, chain):
    """(width, height) of the chain's frames, from its first window whose files tell it; None when none does."""
    reader = WindowReader(settings)
    for window in windows_of(settings, chain):
        size = frame_size(annotation_documents(reader.files(window)))
        if size is not None:
            return size
    return None


def read_zones(path):
    """((name, points), ...) of a zones file: {"shapes": [{"label": name, "points": [[x, y], ...]}, ...]}."""
    try:
        with open(path, encoding="utf-8") as file:
            shapes = json.load(file)["shapes"]
        zones = tuple((shape["label"], [[float(x), float(y)] for x, y in shape["points"]]) for shape in shapes)
    except OSError as error:
        raise BadZones(f"cannot read the zones file {path}: {error.strerror}") from None
    except (ValueError, KeyError, TypeError) as error:
        raise BadZones(f"the zones file {path} is not a list of labelled polygons "
                       f'({{"shapes": [{{"label": name, "points": [[x, y], ...]}}, ...]}}): '
                       f"{type(error).__name__}: {error}") from None
    names = [name for name, _ in zones]
    for name, points in zones:
        if not (isinstance(name, str) and ZONE_NAME.fullmatch(name)):
            raise BadZones(f"the zones file {path} has a zone named {name!r}: a zone's name is letters, digits "
                           "and _ (it names a column)")
        if len(points) < 3:
            raise BadZones(f"the zone {name} of {path} has fewer than three points")
    if len(set(names)) != len(names):
        raise BadZones(f"the zones file {path} names a zone twice")
    return zones


def zone_outside(zones, size):
    """The first zone with a point outside a frame of `size` (width, height), or None."""
    width, height = size
    for name, points in zones:
        if any(not (0 <= x <= width and 0 <= y <= height) for x, y in points):
            return name
    return None
