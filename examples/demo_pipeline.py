"""The main job of both demo modes: vexo extract, vexo track and vexo review on one local Dask cluster."""
import os

import pandas as pd

from vexo_pipeline import TrackSettings, extract_study, review_study, track_study
from vexo_pipeline.engine import dask_client


def step(title):
    print(f"\n=== {title}", flush=True)


def run_pipeline(work, extract_settings, model_factory, track_options, review_factory=None, workers=2):
    """vexo extract, vexo track and vexo review on one local cluster; returns the review page."""
    frames, annotations, review = (os.path.join(work, name) for name in ("frames", "annotations", "review"))
    with dask_client(workers=workers) as client:
        step(f"vexo extract: recordings -> {frames}")
        extracted = extract_study(extract_settings, client=client)
        print(f"{extracted.extracted} windows extracted ({extracted.frames} frames), {extracted.skipped} already "
              f"done; log: {extracted.log_path}")

        step(f"vexo track: frames -> {annotations}")
        tracked = track_study(TrackSettings(frames, annotations, **track_options), model_factory, client=client)
        with pd.option_context("display.width", 200, "display.max_columns", 20):
            print(pd.read_csv(tracked.summary_path, keep_default_na=False).drop(columns=["camera", "date"]).to_string(index=False))
        print(f"summary: {tracked.summary_path}")

        step(f"vexo review: annotations -> {review}")
        reviewed = review_study(annotations, review, image_predictor_factory=review_factory, client=client)
    page = os.path.join(os.path.abspath(review), "index.html")
    print(f"{reviewed.reviewed} windows reviewed, {reviewed.flagged} with flagged frames; open the review: "
          f"file://{page}")
    return page


