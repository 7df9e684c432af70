"""A chain's outputs beside its tables, for a day of ten pigs (864,000 per-second rows): the activity grid, the
zone shares, both pictures drawn and written, and the bounding-box tracks, each against a plain pandas version
written from the same description (a groupby per pig and minute, a pivot per pig and second)."""
import tempfile

import numpy as np
import pandas as pd

from common import median_seconds, report
from vexo_pipeline.measure.movement import movement_dataset
from vexo_pipeline.measure.pictures import activity_minutes, write_chain_pictures, zone_shares

PIGS, SECONDS = 10, 24 * 60 * 60


def day_table():
    rng = np.random.default_rng(5)
    rows = PIGS * SECONDS
    x_min = rng.uniform(0, 900, rows)
    y_min = rng.uniform(0, 600, rows)
    return pd.DataFrame({
        "time": np.tile(pd.date_range("2023-06-15", periods=SECONDS, freq="s"), PIGS),
        "pig": np.repeat(np.arange(PIGS), SECONDS), "frames": 15, "distance": rng.exponential(5, rows),
        "motion": np.nan, "box_x_min": x_min, "box_y_min": y_min, "box_x_max": x_min + 120,
        "box_y_max": y_min + 60, "zone_feeder": rng.uniform(0, 0.5, rows), "zone_drinker": rng.uniform(0, 0.5, rows)})


def plain_activity(table):
    return table.groupby(["pig", table["time"].dt.floor("min")])["distance"].sum().unstack()


def plain_shares(table):
    zones = ["zone_feeder", "zone_drinker"]
    weighted = table[zones].mul(table["frames"], axis=0)
    weighted["outside"] = (1 - table[zones].sum(axis=1)).clip(0, 1) * table["frames"]
    weighted["pig"] = table["pig"]
    sums = weighted.groupby("pig").sum()
    return sums.div(table.groupby("pig")["frames"].sum(), axis=0)


def plain_tracks(table):
    centres = table.assign(cx=(table.box_x_min + table.box_x_max) / 2, cy=(table.box_y_min + table.box_y_max) / 2)
    return centres.pivot_table(index="time", columns="pig", values=["cx", "cy"])


def main():
    table = day_table()
    with tempfile.TemporaryDirectory() as folder:
        pictures = median_seconds(lambda: write_chain_pictures(table, folder, "1", "2023-06-15", "chain"), 3, 1)
    report(f"activity per pig and minute, {PIGS} pigs x {SECONDS} s", [
        ("plain pandas groupby", median_seconds(lambda: plain_activity(table), 3, 1)),
        ("activity_minutes", median_seconds(lambda: activity_minutes(table), 3, 1))])
    report("share of time per zone per pig", [
        ("plain pandas groupby", median_seconds(lambda: plain_shares(table), 3, 1)),
        ("zone_shares", median_seconds(lambda: zone_shares(table), 3, 1))])
    report("bounding-box tracks per pig and second", [
        ("plain pandas pivot_table (centres only)", median_seconds(lambda: plain_tracks(table), 3, 1)),
        ("movement_dataset", median_seconds(lambda: movement_dataset(table, 15), 3, 1))])
    print(f"  both pictures drawn and written whole: {pictures * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
