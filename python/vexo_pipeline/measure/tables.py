"""The per-second and per-hour tables as Arrow tables, and where their Parquet files go.

MEASURES/per_second/camera=<n>/date=<YYYY-MM-DD>/<chain>.parquet and the same
under per_hour/: hive partitions, so the camera and the date are not columns
of the files; readers add them from the path. Each file's schema carries the
settings it was measured with, so a rerun with other settings measures the
chain again and one with the same settings skips it.
"""
import json
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from vexo_pipeline.measure.seconds import ACTIVE_MOTION, ACTIVE_SPEED

PER_SECOND = "per_second"
PER_HOUR = "per_hour"
SETTINGS_KEY = b"vexo-measure"
ROWS_PER_GROUP = 65536
COMPRESSION = "zstd"

_FLOAT = pa.float32()
_SECOND_COLUMNS = [("time", pa.timestamp("ms")), ("recording", pa.string()), ("window", pa.string()),
                   ("pig", pa.int32()), ("frames", pa.int16()), ("x", _FLOAT), ("y", _FLOAT),
                   ("box_x_min", _FLOAT), ("box_y_min", _FLOAT), ("box_x_max", _FLOAT), ("box_y_max", _FLOAT),
                   ("area", _FLOAT), ("length", _FLOAT), ("width", _FLOAT), ("elongation", _FLOAT),
                   ("distance", _FLOAT), ("speed", _FLOAT), ("motion", _FLOAT), ("nearest", _FLOAT),
                   ("contacts", pa.int16()), ("huddle", pa.int16())]
_NULLABLE = {"motion", "nearest", "elongation"}
# the centimetre columns with a camera's scale: (column, pixel column, power of the scale)
_CENTIMETRES = [("x_cm", "x", 1), ("y_cm", "y", 1), ("distance_cm", "distance", 1), ("speed_cm", "speed", 1),
                ("area_cm2", "area", 2), ("length_cm", "length", 1), ("width_cm", "width", 1),
                ("nearest_cm", "nearest", 1)]


def chain_file(measures, table, camera, date, chain_name):
    return os.path.join(measures, table, f"camera={camera}", f"date={date}", f"{chain_name}.parquet")


def second_schema(zones, scale, settings):
    fields = [pa.field(name, kind, nullable=name in _NULLABLE) for name, kind in _SECOND_COLUMNS]
    fields += [pa.field(f"zone_{zone}", _FLOAT, nullable=False) for zone in zones]
    fields.append(pa.field("flagged", pa.int16(), nullable=False))
    if scale is not None:
        fields += [pa.field(name, _FLOAT, nullable=source in _NULLABLE) for name, source, _ in _CENTIMETRES]
    return pa.schema(fields, metadata={SETTINGS_KEY: json.dumps(settings, sort_keys=True).encode()})


def second_table(rows, schema, scale):
    """An Arrow table of SecondRows' rows in `schema`; NaN becomes null in the nullable columns."""
    columns = {"time": rows["second"].astype(np.int64) * 1000}
    for field in schema:
        name = field.name
        if name == "time":
            continue
        if name.endswith(("_cm", "_cm2")):
            source, power = next((source, power) for column, source, power in _CENTIMETRES if column == name)
            columns[name] = np.asarray(rows[source], np.float64) / scale ** power
        else:
            columns[name] = rows[name]
    arrays = [_array(columns[field.name], field) for field in schema]
    return pa.Table.from_arrays(arrays, schema=schema)


def _array(values, field):
    if pa.types.is_floating(field.type):
        values = np.asarray(values, np.float64)
        return pa.array(values.astype(np.float32), type=field.type, mask=np.isnan(values) if field.nullable else None)
    return pa.array(values, type=field.type)


class HourTotals:
    """Sums of a chain's per-second rows by hour and pig, folded in as they come."""

    def __init__(self, zones):
        self.zones = tuple(zones)
        self.parts = []   # per batch of rows: its (hour, pig) keys and their sums

    def add(self, rows):
        """Folds in SecondRows' rows."""
        nearest = rows["nearest"]
        summed = {"distance": rows["distance"],
                  "active": (rows["speed"] > ACTIVE_SPEED) | (np.nan_to_num(rows["motion"]) > ACTIVE_MOTION),
                  **{f"seconds_{zone}": rows[f"zone_{zone}"] for zone in self.zones},
                  "contacts": rows["contacts"], "nearest_sum": np.nan_to_num(nearest),
                  "nearest_n": ~np.isnan(nearest), "flagged": rows["flagged"], "frames": rows["frames"],
                  "seconds": np.ones(len(nearest), np.int64)}
        self.parts.append(_sums_by_key(rows["second"] - rows["second"] % 3600, rows["pig"], summed))

    def _totals(self):
        """The sums over every batch, as a table by hour and pig in that order."""
        hours = np.concatenate([hour for hour, _, _ in self.parts])
        pigs = np.concatenate([pig for _, pig, _ in self.parts])
        summed = {name: np.concatenate([sums[name] for _, _, sums in self.parts]) for name in self.parts[0][2]}
        hour, pig, sums = _sums_by_key(hours, pigs, summed)
        return pd.DataFrame({"hour": hour, "pig": pig, **sums})

    def table(self, settings):
        fields = [pa.field("hour", pa.timestamp("ms"), nullable=False), pa.field("pig", pa.int32(), nullable=False),
                  pa.field("distance", _FLOAT, nullable=False), pa.field("active_seconds", pa.int32(), nullable=False),
                  *(pa.field(f"seconds_{zone}", _FLOAT, nullable=False) for zone in self.zones),
                  pa.field("contacts", pa.int32(), nullable=False), pa.field("nearest", _FLOAT),
                  pa.field("flagged_share", _FLOAT, nullable=False), pa.field("seconds", pa.int32(), nullable=False)]
        schema = pa.schema(fields, metadata={SETTINGS_KEY: json.dumps(settings, sort_keys=True).encode()})
        if not self.parts:
            return schema.empty_table()
        totals = self._totals()
        columns = {"hour": totals["hour"].to_numpy(np.int64) * 1000, "pig": totals["pig"],
                   "distance": totals["distance"], "active_seconds": totals["active"],
                   **{f"seconds_{zone}": totals[f"seconds_{zone}"] for zone in self.zones},
                   "contacts": totals["contacts"],
                   "nearest": np.where(totals["nearest_n"] > 0,
                                       totals["nearest_sum"] / totals["nearest_n"].where(totals["nearest_n"] > 0),
                                       np.nan),
                   "flagged_share": totals["flagged"] / totals["frames"], "seconds": totals["seconds"]}
        arrays = [_array(np.asarray(columns[field.name]), field) if pa.types.is_floating(field.type)
                  else pa.array(np.asarray(columns[field.name]).astype(field.type.to_pandas_dtype()), type=field.type)
                  for field in schema]
        return pa.Table.from_arrays(arrays, schema=schema)


def _sums_by_key(hours, pigs, columns):
    """(hours, pigs, sums of each column) per distinct (hour, pig), in that order."""
    order = np.lexsort((pigs, hours))
    hours, pigs = hours[order], pigs[order]
    starts = np.flatnonzero(np.r_[True, (hours[1:] != hours[:-1]) | (pigs[1:] != pigs[:-1])])
    return hours[starts], pigs[starts], {name: np.add.reduceat(np.asarray(values)[order], starts)
                                         for name, values in columns.items()}


def parquet_writer(file, schema):
    return pq.ParquetWriter(file, schema, compression=COMPRESSION, write_statistics=True)


def written_settings(path):
    """The settings a finished file was measured with, or None when there is no such file."""
    try:
        metadata = pq.read_schema(path).metadata or {}
    except (OSError, pa.ArrowInvalid):
        return None
    try:
        return json.loads(metadata[SETTINGS_KEY])
    except (KeyError, ValueError):
        return None
