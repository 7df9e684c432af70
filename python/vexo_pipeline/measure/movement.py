"""A chain's pigs as bounding-box tracks in a netCDF file, in the dataset layout of the `movement` package.

Dimensions time, space and individual; position (the box centre) and shape
(width, height) over all three, confidence over time and individual. Time
is in seconds from the chain's first row, one step per second with NaN
where a pig has no row, so time × fps counts the recording's frames from
the chain's first second, as `movement` does; the first row's timestamp is
kept in the attribute `time_origin`.
"""
import os
import tempfile

import numpy as np
import pandas as pd
import xarray

MOVEMENT = "movement"
SOURCE_SOFTWARE = "vexo"
ENGINE = "h5netcdf"


def movement_path(measures_dir, camera, date, chain):
    return os.path.join(measures_dir, MOVEMENT, f"camera={camera}", f"date={date}", f"{chain}.nc")


def write_movement(table, path, fps, frame_skip=1):
    """Writes the chain's per-second `table` (a pandas DataFrame or a pyarrow Table) to `path`, whole.

    `fps` is the recording's frame rate and `frame_skip` the recording frames
    per measured frame: a pig's confidence in a second is the share of the
    second's measured frames that have its mask.
    """
    dataset = movement_dataset(table, fps, frame_skip)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    _write_whole_by_name(path, lambda temporary: dataset.to_netcdf(temporary, engine=ENGINE))


def movement_dataset(table, fps, frame_skip=1):
    """The xarray Dataset of the chain's per-second table."""
    if not (isinstance(fps, (int, float)) and fps > 0) or not (isinstance(frame_skip, int) and frame_skip >= 1):
        raise ValueError(f"fps must be a positive number and frame_skip a positive whole number, "
                         f"not {fps!r} and {frame_skip!r}")
    seconds = table.to_pandas() if hasattr(table, "to_pandas") else table
    times = pd.to_datetime(seconds["time"])
    origin = times.min()
    offsets = ((times - origin) / pd.Timedelta(seconds=1)).to_numpy(np.float64)
    step = np.rint(offsets).astype(np.int64)
    individual, pigs = pd.factorize(seconds["pig"].to_numpy(np.int64), sort=True)
    length = int(step.max()) + 1 if len(step) else 0
    if (np.bincount(step * len(pigs) + individual) > 1).any():
        raise ValueError("the per-second table has two rows of one pig in the same second")

    def grid(values):
        filled = np.full((length, len(pigs)), np.nan)
        filled[step, individual] = values
        return filled

    def column(name):
        return seconds[name].to_numpy(np.float64, na_value=np.nan)

    x_min, y_min, x_max, y_max = (column(f"box_{name}") for name in ("x_min", "y_min", "x_max", "y_max"))
    position = np.stack([grid((x_min + x_max) / 2), grid((y_min + y_max) / 2)], axis=1)
    shape = np.stack([grid(x_max - x_min), grid(y_max - y_min)], axis=1)
    confidence = grid(np.minimum(column("frames") * frame_skip / fps, 1.0))
    dimensions = ("time", "space", "individual")
    return xarray.Dataset(
        {"position": (dimensions, position), "shape": (dimensions, shape),
         "confidence": (("time", "individual"), confidence)},
        coords={"time": np.arange(length, dtype=np.float64), "space": ["x", "y"],
                "individual": [f"pig_{pig}" for pig in pigs]},
        attrs={"ds_type": "bboxes", "fps": float(fps), "time_unit": "seconds", "source_software": SOURCE_SOFTWARE,
               "time_origin": origin.isoformat() if length else ""})


def _write_whole_by_name(path, write):
    """Calls `write(temporary)` with a file name beside `path` (named as files.write_whole names its
    temporaries), then moves it over `path`; on failure `path` is left as it was."""
    folder, name = os.path.split(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".tmp")
    os.close(handle)
    try:
        write(temporary)
        with open(temporary, "rb") as file:
            os.fsync(file.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
