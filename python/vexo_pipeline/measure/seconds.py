"""A chain's frames folded into a row per pig per second of recording time, and those rows into hours.

Frames arrive window by window in time order. A frame's time is its
recording's start (from the video's name) plus the window's start minute and
its frame number times the extraction's frame step over the frame rate. The
rows of every second before the newest one are complete and given out; the
newest second's frames wait for the next window, which may go on with it.
Each frame's centroid step is taken when it arrives, from the pig's previous
frame when that lies in the same or the previous second.
"""
import calendar
import datetime
import math
from dataclasses import dataclass

import numpy as np
import pandas as pd
import vexo_utils

from vexo_pipeline.track.plan import RECORDING_NAME

HUDDLE_EPS = 100        # the module's clustering radius in pixels, unless the caller gives one
ACTIVE_SPEED = 20.0     # pixels per second: a second above it counts as active
ACTIVE_MOTION = 1.0     # mean optical flow in pixels inside the mask: a second above it counts as active


@dataclass(frozen=True)
class Timing:
    """Where a window's frames lie in time."""
    recording: str
    window: str
    start_min: float      # the window's start minute in its recording
    fps: int              # frames per second as the extraction counts them (whole)
    frame_skip: int       # recording frames per extracted frame

    def recording_start(self):
        """The recording's start in whole seconds since the epoch (its name's wall-clock time, as UTC)."""
        found = RECORDING_NAME.search(self.recording)
        started = datetime.datetime.strptime(found.group(3) + found.group(4), "%Y%m%d%H%M%S")
        return calendar.timegm(started.timetuple())

    def frame_seconds(self, frames):
        """Each frame number's time since the recording's start, in seconds."""
        return self.start_min * 60 + np.asarray(frames, np.float64) * self.frame_skip / self.fps


@dataclass(frozen=True)
class Zone:
    name: str
    path: object  # a matplotlib Path of the zone's polygon, in frame pixels


class SecondRows:
    """Gathers a chain's frames and gives out its per-second rows (pandas DataFrames)."""

    def __init__(self, zones=(), huddle_eps=HUDDLE_EPS):
        self.zones = tuple(zones)
        self.huddle_eps = huddle_eps
        self.pending = None      # the newest second's frame rows
        self.last = {}           # pig -> (second, x, y) of its latest frame

    def add(self, frames, timing, motion=None):
        """Adds a window's WindowFrames; returns the rows of the seconds now complete (or None).

        `motion` maps (second, pig) to the pig's motion score in that second, where it was measured.
        """
        if not len(frames.pig):
            return None
        table = self._frame_rows(frames, timing, motion)
        if self.pending is not None:
            table = pd.concat([self.pending, table], ignore_index=True)
        newest = table["second"].max()
        complete = table["second"] < newest
        self.pending = table[~complete].reset_index(drop=True)
        return self._seconds(table[complete]) if complete.any() else None

    def finish(self):
        table, self.pending = self.pending, None
        return self._seconds(table) if table is not None and len(table) else None

    def _frame_rows(self, frames, timing, motion):
        since_start = timing.frame_seconds(frames.frame)
        table = pd.DataFrame({
            "second": timing.recording_start() + np.floor(since_start + 1e-9).astype(np.int64),
            "recording": timing.recording, "window": timing.window, "pig": frames.pig,
            "x": frames.x, "y": frames.y,
            "box_x_min": frames.box[:, 0], "box_y_min": frames.box[:, 1],
            "box_x_max": frames.box[:, 2], "box_y_max": frames.box[:, 3],
            "area": frames.area, "length": frames.length, "width": frames.width,
            "nearest": frames.nearest, "flagged": frames.flagged, "contacts": frames.contacts,
            "frame_step": timing.frame_skip / timing.fps})
        for zone in self.zones:
            table[f"zone_{zone.name}"] = zone.path.contains_points(np.column_stack([frames.x, frames.y]))
        table["motion"] = np.nan if motion is None else [motion.get((second, pig), np.nan) for second, pig in
                                                        zip(table["second"], table["pig"])]
        self._steps(table)
        return table

    def _steps(self, table):
        """Each frame's centroid step from its pig's previous frame, when that is in this or the last second."""
        steps = np.zeros(len(table))
        counted = np.zeros(len(table), bool)
        for at, (second, pig, x, y) in enumerate(zip(table["second"], table["pig"], table["x"], table["y"])):
            previous = self.last.get(pig)
            if previous is not None and previous[0] >= second - 1:
                steps[at] = math.hypot(x - previous[1], y - previous[2])
                counted[at] = True
            self.last[pig] = (second, x, y)
        table["step"] = steps
        table["stepped"] = counted

    def _seconds(self, table):
        groups = table.groupby(["second", "pig"], sort=True)
        rows = groups.agg(recording=("recording", "first"), window=("window", "first"), frames=("x", "size"),
                          x=("x", "mean"), y=("y", "mean"), box_x_min=("box_x_min", "mean"),
                          box_y_min=("box_y_min", "mean"), box_x_max=("box_x_max", "mean"),
                          box_y_max=("box_y_max", "mean"), area=("area", "median"), length=("length", "mean"),
                          width=("width", "mean"), distance=("step", "sum"), steps=("stepped", "sum"),
                          frame_step=("frame_step", "first"), motion=("motion", "mean"),
                          nearest=("nearest", "mean"), flagged=("flagged", "sum"),
                          **{f"zone_{zone.name}": (f"zone_{zone.name}", "mean") for zone in self.zones})
        rows = rows.reset_index()
        rows["elongation"] = np.where(rows["width"] > 0, rows["length"] / rows["width"].where(rows["width"] > 0),
                                      np.nan)
        covered = rows["steps"] * rows["frame_step"]
        rows["speed"] = np.where(covered > 0, rows["distance"] / covered.where(covered > 0), 0.0)
        rows["contacts"] = _contacts(table, rows)
        rows["huddle"] = self._huddles(rows)
        return rows.drop(columns=["steps", "frame_step"])

    def _huddles(self, rows):
        """How many pigs share each row's centroid cluster in its second (the module's clustering of the
        second's mean centroids)."""
        huddle = np.ones(len(rows), np.int64)
        for _, at in rows.groupby("second").indices.items():
            if len(at) > 1:
                huddle[at] = _cluster_sizes(rows["x"].to_numpy()[at], rows["y"].to_numpy()[at], self.huddle_eps)
        return huddle


def _cluster_sizes(xs, ys, eps):
    """The size of each point's cluster in the module's clustering of small masks at the points.

    A point with no other within `eps` (as the module measures: whole pixels)
    is a cluster of its own; only the others are handed to the module, on
    masks spanning just them.
    """
    whole = np.column_stack([xs.astype(np.int64), ys.astype(np.int64)])
    close = np.hypot(*(whole[:, None, :] - whole[None, :, :]).transpose(2, 0, 1)) <= eps
    np.fill_diagonal(close, False)
    sizes = np.ones(len(xs), np.int64)
    crowded = np.flatnonzero(close.any(axis=1))
    if not len(crowded):
        return sizes
    corner = whole[crowded].min(axis=0)
    width, height = whole[crowded].max(axis=0) - corner + 3
    masks = {}
    for k in crowded:
        x, y = whole[k] - corner
        mask = np.zeros((height, width), np.uint8)
        mask[y:y + 3, x:x + 3] = 1  # a 3 x 3 block: its contour's centroid is its middle
        masks[f"Box{k}"] = mask
    for name, keys in vexo_utils.cluster_masks_and_print(masks, eps=eps).items():
        if name != "Noise":
            for key in keys:
                sizes[int(key[len("Box"):])] = len(keys)
    return sizes


def _contacts(table, rows):
    """Per row, the other pigs whose masks touch or overlap its pig's in at least half of its frames."""
    pairs = [(second, pig, other) for second, pig, others in zip(table["second"], table["pig"], table["contacts"])
             for other in others]
    if not pairs:
        return np.zeros(len(rows), np.int64)
    counted = pd.DataFrame(pairs, columns=["second", "pig", "other"]).value_counts().rename("seen").reset_index()
    counted = counted.merge(rows[["second", "pig", "frames"]], on=["second", "pig"])
    lasting = counted[2 * counted["seen"] >= counted["frames"]].groupby(["second", "pig"]).size().rename("n")
    joined = rows[["second", "pig"]].merge(lasting.reset_index(), on=["second", "pig"], how="left")
    return joined["n"].fillna(0).astype(np.int64).to_numpy()
