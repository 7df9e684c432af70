"""A chain's pictures: its pigs' activity over the time of day, and each pig's share of time per zone.

MEASURES/pictures/camera=<n>/date=<YYYY-MM-DD>/<chain>-activity.png and
<chain>-zones.png, drawn from the chain's per-second table. Workers draw
in threads, so each picture has its own Figure and Agg canvas (pyplot's
current figure is process-wide) and is written whole.
"""
import io
import os

import matplotlib.dates
import numpy as np
import pandas as pd
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from vexo_pipeline.files import write_whole

PICTURES = "pictures"
ACTIVITY = "activity"
ZONES = "zones"
ZONE_PREFIX = "zone_"
OUTSIDE = "outside every zone"
DPI = 100
WIDTH_INCHES = 10.0
ROW_INCHES = 0.3      # per pig
MARGIN_INCHES = 1.3   # the axis labels and title around the pigs' rows
MISSING_COLOUR = "#e4e4e4"  # minutes without a row of the pig
TICK_MINUTES = (1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440)  # the clock's steps on the time axis
MAX_TICKS = 9


def picture_folder(measures_dir, camera, date):
    return os.path.join(measures_dir, PICTURES, f"camera={camera}", f"date={date}")


def picture_path(measures_dir, camera, date, chain, kind):
    """The chain's picture of `kind` (ACTIVITY or ZONES)."""
    return os.path.join(picture_folder(measures_dir, camera, date), f"{chain}-{kind}.png")


def picture_size(pigs):
    """(width, height) in pixels of a chain's pictures with `pigs` pigs."""
    return round(WIDTH_INCHES * DPI), round(_height_inches(pigs) * DPI)


def _height_inches(pigs):
    return MARGIN_INCHES + ROW_INCHES * max(pigs, 1)


def write_chain_pictures(table, measures_dir, camera, date, chain):
    """Draws the chain's activity picture and, when the table has zone columns, its zone picture; returns the
    paths written.

    `table` is the chain's per-second table (a pandas DataFrame or a pyarrow
    Table). A table without rows gets no picture; a picture an earlier run
    left that this one does not draw is removed, so none shows stale data.
    """
    seconds = _frame(table)
    folder = picture_folder(measures_dir, camera, date)
    os.makedirs(folder, exist_ok=True)
    drawn = {}
    if len(seconds):
        drawn[ACTIVITY] = _activity_picture(seconds, f"Camera {camera}, {date}")
        if _zone_columns(seconds):
            drawn[ZONES] = _zone_picture(seconds, f"Camera {camera}, {date}")
    written = []
    for kind in (ACTIVITY, ZONES):
        path = picture_path(measures_dir, camera, date, chain, kind)
        if kind in drawn:
            write_whole(path, lambda file, data=drawn[kind]: file.write(data))
            written.append(path)
        elif os.path.exists(path):
            os.remove(path)
    return written


def _frame(table):
    if hasattr(table, "to_pandas"):  # a pyarrow Table
        table = table.to_pandas()
    missing = {"time", "pig", "distance", "frames"} - set(table.columns)
    if missing:
        raise ValueError(f"the per-second table has no column {', '.join(sorted(missing))}")
    return table


def _zone_columns(seconds):
    return [column for column in seconds.columns if column.startswith(ZONE_PREFIX)]


# ---- activity ------------------------------------------------------------------------------------------

def activity_minutes(seconds):
    """(pigs, first minute, measure name, pigs × minutes array): distance per minute, or the mean motion per
    minute when the table has motion values; NaN where a pig has no row in the minute."""
    times = pd.to_datetime(seconds["time"])
    if times.dt.tz is not None:  # drawn at the wall-clock time of day
        times = times.dt.tz_localize(None)
    minutes = times.to_numpy().astype("datetime64[m]").astype(np.int64)
    first = pd.Timestamp(minutes.min(), unit="m")
    column = minutes - minutes.min()
    row, pigs = pd.factorize(seconds["pig"].to_numpy(), sort=True)
    motion = seconds["motion"].to_numpy(np.float64, na_value=np.nan) if "motion" in seconds else None
    if motion is not None and not np.isnan(motion).all():
        name, values, mean = "optical-flow motion, mean per minute", motion, True
    else:
        name, values, mean = "distance moved per minute (px)", seconds["distance"].to_numpy(np.float64,
                                                                                            na_value=np.nan), False
    shape = (len(pigs), column.max() + 1)
    flat = row * shape[1] + column
    present = ~np.isnan(values)
    totals = np.bincount(flat[present], values[present], minlength=shape[0] * shape[1])
    counts = np.bincount(flat[present], minlength=shape[0] * shape[1])
    rows = np.bincount(flat, minlength=shape[0] * shape[1])
    with np.errstate(invalid="ignore", divide="ignore"):
        grid = totals / counts if mean else totals
    grid = np.where(counts > 0, grid, np.nan) if mean else np.where(rows > 0, grid, np.nan)
    return pigs, first, name, grid.reshape(shape)


def _activity_picture(seconds, title):
    pigs, first, name, grid = activity_minutes(seconds)
    figure, axes = _figure(len(pigs))
    start = matplotlib.dates.date2num(first.to_pydatetime())
    end = start + grid.shape[1] / (24 * 60)
    colours = matplotlib.colormaps["viridis"].with_extremes(bad=MISSING_COLOUR)
    image = axes.imshow(np.ma.masked_invalid(grid), aspect="auto", interpolation="nearest", cmap=colours,
                        extent=(start, end, len(pigs) - 0.5, -0.5))
    ticks = _clock_ticks(first, grid.shape[1])
    axes.set_xticks(matplotlib.dates.date2num(ticks.to_pydatetime()), [tick.strftime("%H:%M") for tick in ticks])
    axes.set_xlim(start, end)
    axes.set_xlabel("time of day")
    _pig_axis(axes, pigs)
    axes.set_title(f"{title}: {name}", fontsize=10)
    figure.colorbar(image, ax=axes, pad=0.01, fraction=0.04)
    return _png(figure)


def _clock_ticks(first, minutes):
    """Ticks at whole multiples of the shortest step that gives at most MAX_TICKS over `minutes` from `first`."""
    step = next((step for step in TICK_MINUTES if minutes / step <= MAX_TICKS), TICK_MINUTES[-1])
    return pd.date_range(first.ceil(f"{step}min"), first + pd.Timedelta(minutes=minutes), freq=f"{step}min")


# ---- zones ---------------------------------------------------------------------------------------------

def zone_shares(seconds):
    """(pigs, share names, pigs × shares array): each pig's share of its observed frames in each zone, and
    outside every zone, the last column.

    A second counts with its frames. Outside every zone is what the zones'
    fractions leave of each second (none, where overlapping zones add up to more).
    """
    zones = _zone_columns(seconds)
    fractions = [seconds[zone].to_numpy(np.float64, na_value=0.0) for zone in zones]
    outside = np.clip(1.0 - sum(fractions, np.zeros(len(seconds))), 0.0, 1.0)
    weights = seconds["frames"].to_numpy(np.float64)
    row, pigs = pd.factorize(seconds["pig"].to_numpy(), sort=True)
    totals = np.column_stack([np.bincount(row, share * weights, minlength=len(pigs))
                              for share in (*fractions, outside)])
    observed = np.bincount(row, weights, minlength=len(pigs))
    with np.errstate(invalid="ignore", divide="ignore"):
        return pigs, [zone[len(ZONE_PREFIX):] for zone in zones] + [OUTSIDE], totals / observed[:, None]


def _zone_picture(seconds, title):
    pigs, names, shares = zone_shares(seconds)
    figure, axes = _figure(len(pigs))
    colours = matplotlib.colormaps["Blues"].with_extremes(bad=MISSING_COLOUR)
    image = axes.imshow(np.ma.masked_invalid(shares * 100), aspect="auto", interpolation="nearest", cmap=colours,
                        vmin=0, vmax=100)
    for (row, column), share in np.ndenumerate(shares):
        if not np.isnan(share):
            axes.text(column, row, f"{share * 100:.0f} %", ha="center", va="center", fontsize=8,
                      color="white" if share > 0.6 else "black")
    axes.set_xticks(range(len(names)), names)
    _pig_axis(axes, pigs)
    axes.set_title(f"{title}: each pig's share of its time per zone (%)", fontsize=10)
    figure.colorbar(image, ax=axes, pad=0.01, fraction=0.04)
    return _png(figure)


# ---- shared --------------------------------------------------------------------------------------------

def _figure(pigs):
    figure = Figure(figsize=(WIDTH_INCHES, _height_inches(pigs)), dpi=DPI)
    FigureCanvasAgg(figure)
    axes = figure.add_axes((0.07, 0.75 / _height_inches(pigs), 0.86, 1 - 1.15 / _height_inches(pigs)))
    return figure, axes


def _pig_axis(axes, pigs):
    axes.set_yticks(range(len(pigs)), [f"pig {pig}" for pig in pigs], fontsize=8)


def _png(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=DPI)
    return buffer.getvalue()
