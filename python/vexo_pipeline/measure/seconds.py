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
from dataclasses import dataclass

import numpy as np

from vexo_pipeline.measure.frames import side_by_side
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
    """Gathers a chain's frames and gives out its per-second rows (dicts of equally long NumPy columns)."""

    def __init__(self, zones=(), huddle_eps=HUDDLE_EPS):
        self.zones = tuple(zones)
        self.huddle_eps = huddle_eps
        self.pending = None      # the newest second's frame rows
        self.last = {}           # pig -> (second, x, y) of its latest frame
        self.sources = []        # (recording, window) of each window added, by the frame rows' "source"

    def add(self, frames, timing, motion=None):
        """Adds a window's WindowFrames; returns the rows of the seconds now complete (or None).

        `motion` maps (second, pig) to the pig's motion score in that second, where it was measured.
        """
        if not len(frames.pig):
            return None
        table = self._frame_rows(frames, timing, motion)
        if self.pending is not None:
            table = self.pending.joined(table)
        complete = table.columns["second"] < table.columns["second"].max()
        self.pending = table.taken(~complete)
        return self._seconds(table.taken(complete)) if complete.any() else None

    def finish(self):
        table, self.pending = self.pending, None
        return self._seconds(table) if table is not None and table.rows else None

    def _frame_rows(self, frames, timing, motion):
        since_start = timing.frame_seconds(frames.frame)
        second = timing.recording_start() + np.floor(since_start + 1e-9).astype(np.int64)
        self.sources.append((timing.recording, timing.window))
        columns = {
            "second": second, "source": np.full(len(second), len(self.sources) - 1), "pig": frames.pig,
            "x": frames.x, "y": frames.y, "box_x_min": frames.box[:, 0], "box_y_min": frames.box[:, 1],
            "box_x_max": frames.box[:, 2], "box_y_max": frames.box[:, 3], "area": frames.area,
            "length": frames.length, "width": frames.width, "nearest": frames.nearest, "flagged": frames.flagged,
            "frame_step": np.full(len(second), timing.frame_skip / timing.fps)}
        xy = np.column_stack([frames.x, frames.y])
        for zone in self.zones:
            columns[f"zone_{zone.name}"] = zone.path.contains_points(xy)
        columns["motion"] = np.full(len(second), np.nan) if motion is None else np.array(
            [motion.get((int(at), int(pig)), np.nan) for at, pig in zip(second, frames.pig)], np.float64)
        columns["step"], columns["stepped"] = self._steps(second, frames.pig, frames.x, frames.y)
        return FrameRows(columns, frames.contact_row, frames.contact_pig)

    def _steps(self, second, pig, x, y):
        """Each frame's centroid step from its pig's previous frame, when that is in this or the last second."""
        order = np.lexsort((np.arange(len(pig)), pig))  # each pig's frames together, in time order
        pig, second, x, y = pig[order], second[order], x[order], y[order]
        first = np.r_[True, pig[1:] != pig[:-1]]
        before_second, before_x, before_y = np.r_[0, second[:-1]], np.r_[0.0, x[:-1]], np.r_[0.0, y[:-1]]
        for at in np.flatnonzero(first):  # a pig's first frame of the window follows its last of the chain
            before_second[at], before_x[at], before_y[at] = self.last.get(int(pig[at]), (np.iinfo(np.int64).min,
                                                                                           0.0, 0.0))
        last = np.r_[first[1:], True]
        self.last.update((int(pig[at]), (int(second[at]), float(x[at]), float(y[at]))) for at in np.flatnonzero(last))
        counted = before_second >= second - 1
        steps = np.where(counted, np.hypot(x - before_x, y - before_y), 0.0)
        in_time = np.empty_like(order)
        in_time[order] = np.arange(len(order))
        return steps[in_time], counted[in_time]

    def _seconds(self, table):
        frames = table.columns
        groups = _Groups(frames["second"], frames["pig"])
        sources = groups.first(frames["source"])
        rows = {"second": groups.first(frames["second"]), "pig": groups.first(frames["pig"]),
                "recording": np.array([self.sources[at][0] for at in sources], object),
                "window": np.array([self.sources[at][1] for at in sources], object), "frames": groups.sizes}
        for name in ("x", "y", "box_x_min", "box_y_min", "box_x_max", "box_y_max"):
            rows[name] = groups.mean(frames[name])
        rows["area"] = groups.median(frames["area"])
        rows["length"], rows["width"] = groups.mean(frames["length"]), groups.mean(frames["width"])
        rows["distance"], steps = groups.sum(frames["step"]), groups.sum(frames["stepped"])
        frame_step = groups.first(frames["frame_step"])
        rows["motion"], rows["nearest"] = groups.mean(frames["motion"]), groups.mean(frames["nearest"])
        rows["flagged"] = groups.sum(frames["flagged"])
        for zone in self.zones:
            rows[f"zone_{zone.name}"] = groups.mean(frames[f"zone_{zone.name}"])
        width = rows["width"]
        rows["elongation"] = np.where(width > 0, rows["length"] / np.where(width > 0, width, np.nan), np.nan)
        covered = steps * frame_step
        rows["speed"] = np.where(covered > 0, rows["distance"] / np.where(covered > 0, covered, 1), 0.0)
        rows["contacts"] = _contacts(table, groups)
        rows["huddle"] = huddle_sizes(rows["second"], rows["x"], rows["y"], self.huddle_eps)
        return rows


class FrameRows:
    """A chain's frame rows not yet folded into seconds: NumPy columns, and the contacts as (row, other pig)
    pairs."""

    def __init__(self, columns, contact_row, contact_pig):
        self.columns = columns
        self.contact_row = contact_row
        self.contact_pig = contact_pig
        self.rows = len(columns["second"])

    def joined(self, later):
        return FrameRows({name: np.concatenate([self.columns[name], later.columns[name]]) for name in self.columns},
                         np.concatenate([self.contact_row, later.contact_row + self.rows]),
                         np.concatenate([self.contact_pig, later.contact_pig]))

    def taken(self, kept):
        """The rows where `kept` holds, in order."""
        renumbered = np.cumsum(kept) - 1
        pairs = kept[self.contact_row]
        return FrameRows({name: values[kept] for name, values in self.columns.items()},
                         renumbered[self.contact_row[pairs]], self.contact_pig[pairs])


def huddle_sizes(seconds, xs, ys, eps):
    """How many pigs share each row's centroid cluster in its second: the module's clustering of the second's
    mean centroids, whole pixels, where every point is a core point, so a cluster is a linked group of points
    at most `eps` apart.

    The rows come sorted by second; the seconds are laid side by side as
    blocks padded to the most crowded one, and the links are closed over by
    squaring the block's reach until it holds still.
    """
    if not len(seconds):
        return np.zeros(0, np.int64)
    block, place, blocks, longest = side_by_side(seconds)
    points = np.zeros((blocks, longest, 2), np.int64)
    points[block, place] = np.column_stack([xs.astype(np.int64), ys.astype(np.int64)])
    present = np.zeros((blocks, longest), bool)
    present[block, place] = True
    offsets = points[:, :, None, :] - points[:, None, :, :]
    reach = (np.add.reduce(offsets * offsets, axis=3) <= eps * eps) & present[:, :, None] & present[:, None, :]
    reach = reach.astype(np.int64)
    while True:
        wider = (np.matmul(reach, reach) > 0).astype(np.int64)
        if np.array_equal(wider, reach):
            return reach.sum(axis=2)[block, place]
        reach = wider


def _contacts(table, groups):
    """Per group, the other pigs whose masks touch or overlap its pig's in at least half of its frames."""
    if not len(table.contact_row):
        return np.zeros(len(groups.sizes), np.int64)
    # (group, other pig) as one whole number: the pigs are int32, so the group fills the upper half
    pairs, seen = np.unique(groups.of_row[table.contact_row] << 32 | (table.contact_pig.astype(np.int64) + 2 ** 31),
                            return_counts=True)
    group = pairs >> 32
    lasting = group[2 * seen >= groups.sizes[group]]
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
        return column[self.order[self.starts]]

    def sum(self, column):
        return np.add.reduceat(column[self.order], self.starts)  # booleans are counted

    def mean(self, column):
        """The mean of the values that are not NaN; NaN where there are none."""
        values = np.asarray(column, np.float64)[self.order]
        present = ~np.isnan(values)
        counts = np.add.reduceat(present.astype(np.int64), self.starts)
        sums = np.add.reduceat(np.where(present, values, 0.0), self.starts)
        return np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)

    def median(self, column):
        values = np.asarray(column, np.float64)
        ordered = values[np.lexsort((values, self.of_row))]
        low = ordered[self.starts + (self.sizes - 1) // 2]
        high = ordered[self.starts + self.sizes // 2]
        return (low + high) / 2
