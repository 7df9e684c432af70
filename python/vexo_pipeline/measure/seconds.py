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
        groups = _Groups(table["second"].to_numpy(), table["pig"].to_numpy())
        rows = {"second": groups.first(table["second"]), "pig": groups.first(table["pig"]),
                "recording": groups.first(table["recording"]), "window": groups.first(table["window"]),
                "frames": groups.sizes}
        for name in ("x", "y", "box_x_min", "box_y_min", "box_x_max", "box_y_max"):
            rows[name] = groups.mean(table[name])
        rows["area"] = groups.median(table["area"])
        rows["length"], rows["width"] = groups.mean(table["length"]), groups.mean(table["width"])
        rows["distance"], steps = groups.sum(table["step"]), groups.sum(table["stepped"])
        frame_step = groups.first(table["frame_step"])
        rows["motion"], rows["nearest"] = groups.mean(table["motion"]), groups.mean(table["nearest"])
        rows["flagged"] = groups.sum(table["flagged"])
        for zone in self.zones:
            rows[f"zone_{zone.name}"] = groups.mean(table[f"zone_{zone.name}"])
        rows = pd.DataFrame(rows)
        rows["elongation"] = np.where(rows["width"] > 0, rows["length"] / rows["width"].where(rows["width"] > 0),
                                      np.nan)
        covered = steps * frame_step
        rows["speed"] = np.where(covered > 0, rows["distance"] / np.where(covered > 0, covered, 1), 0.0)
        rows["contacts"] = _contacts(table, groups)
        rows["huddle"] = self._huddles(rows)
        return rows

    def _huddles(self, rows):
        """How many pigs share each row's centroid cluster in its second (the module's clustering of the
        second's mean centroids)."""
        huddle = np.ones(len(rows), np.int64)
        seconds, xs, ys = rows["second"].to_numpy(), rows["x"].to_numpy(), rows["y"].to_numpy()
        starts = np.flatnonzero(np.r_[True, seconds[1:] != seconds[:-1]])  # rows come sorted by second
        for begin, end in zip(starts, np.r_[starts[1:], len(rows)]):
            if end - begin > 1:
                huddle[begin:end] = _cluster_sizes(xs[begin:end], ys[begin:end], self.huddle_eps)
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


def _contacts(table, groups):
    """Per group, the other pigs whose masks touch or overlap its pig's in at least half of its frames."""
    counts = np.fromiter((len(others) for others in table["contacts"]), np.int64, len(table))
    if not counts.any():
        return np.zeros(len(groups.sizes), np.int64)
    group = np.repeat(groups.of_row, counts)
    other = np.fromiter((pig for others in table["contacts"] for pig in others), np.int64, counts.sum())
    pairs, seen = np.unique(np.column_stack([group, other]), axis=0, return_counts=True)
    lasting = pairs[2 * seen >= groups.sizes[pairs[:, 0]], 0]
    return np.bincount(lasting, minlength=len(groups.sizes)).astype(np.int64)


class _Groups:
    """A table's rows grouped by (second, pig), the groups in that order: per-group first, sum, mean, median."""

    def __init__(self, seconds, pigs):
        self.order = np.lexsort((pigs, seconds))  # stable: a group's rows stay in table order
        ordered_seconds, ordered_pigs = seconds[self.order], pigs[self.order]
        new = np.r_[True, (ordered_seconds[1:] != ordered_seconds[:-1]) | (ordered_pigs[1:] != ordered_pigs[:-1])]
        self.starts = np.flatnonzero(new)
        self.sizes = np.diff(np.r_[self.starts, len(seconds)]).astype(np.int64)
        self.of_row = np.empty(len(seconds), np.int64)
        self.of_row[self.order] = np.cumsum(new) - 1

    def first(self, column):
        return column.to_numpy()[self.order[self.starts]]

    def sum(self, column):
        return np.add.reduceat(column.to_numpy()[self.order], self.starts)  # booleans are counted

    def mean(self, column):
        """The mean of the values that are not NaN; NaN where there are none."""
        values = column.to_numpy(np.float64)[self.order]
        present = ~np.isnan(values)
        counts = np.add.reduceat(present.astype(np.int64), self.starts)
        sums = np.add.reduceat(np.where(present, values, 0.0), self.starts)
        return np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)

    def median(self, column):
        values = column.to_numpy(np.float64)
        ordered = values[np.lexsort((values, self.of_row))]
        low = ordered[self.starts + (self.sizes - 1) // 2]
        high = ordered[self.starts + self.sizes // 2]
        return (low + high) / 2
