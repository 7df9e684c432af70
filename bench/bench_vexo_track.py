"""One tracking chain on the CPU with the tiny real models: where the time per propagated frame goes.

The chain (three windows of eight 120 x 90 frames, one pig) runs in this
process as a worker runs it. Every call of the caller's models and of the
module's steps is timed exclusively (a model call inside `initializer` counts
for the model, not for the step), so the module's share shows beside the
models'. Model building is timed apart.
"""
import functools
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import vexo_utils as vu  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402
from track_models import DesignedTrackingModels, disk_factory, save_tiny_models  # noqa: E402
from vexo_pipeline.track import tasks as track_tasks  # noqa: E402
from vexo_pipeline.track.driver import TrackSettings, plan_chains  # noqa: E402
from vexo_pipeline.track.tasks import track_chain  # noqa: E402

W, H, FRAMES, WINDOWS = 120, 90, 8, 3
PIG = (20, 20, 55, 50)


class Timer:
    """Exclusive seconds per label: time spent in nested timed calls goes to their own label."""

    def __init__(self):
        self.seconds = defaultdict(float)
        self.stack = []

    def timed(self, label, func):
        @functools.wraps(func)
        def run(*args, **kwargs):
            self.stack.append([label, time.perf_counter(), 0.0])
            try:
                return func(*args, **kwargs)
            finally:
                self._close()
        return run

    def timed_generator(self, label, func):
        def run(*args, **kwargs):
            iterator = func(*args, **kwargs)
            while True:
                self.stack.append([label, time.perf_counter(), 0.0])
                try:
                    item = next(iterator)
                except StopIteration:
                    return
                finally:
                    self._close()
                yield item
        return run

    def _close(self):
        label, started, inner = self.stack.pop()
        total = time.perf_counter() - started
        self.seconds[label] += total - inner
        if self.stack:
            self.stack[-1][2] += total


def wrap_models(models, timer):
    processor, detector = models.processor, models.detector
    models.image_predictor.set_image = timer.timed("image predictor", models.image_predictor.set_image)
    models.image_predictor.predict = timer.timed("image predictor", models.image_predictor.predict)
    video = models.video_predictor
    video.init_state = timer.timed("video predictor", video.init_state)
    video.add_new_mask = timer.timed("video predictor", video.add_new_mask)
    video.propagate_in_video = timer.timed_generator("video predictor", video.propagate_in_video)
    processor.post_process_grounded_object_detection = timer.timed(
        "detector", processor.post_process_grounded_object_detection)
    return type(models)(timer.timed("detector", processor), timer.timed("detector", detector),
                        models.image_predictor, video, models.device)


def wrap_module_steps(timer):
    for name, label in [("initializer", "seeding (initializer)"), ("matcher", "seeding (matcher)"),
                        ("get_vexo_annotation_data", "loading"),
                        ("find_boxes_with_small_area_from_last_video", "stacked boxes")]:
        setattr(vu, name, timer.timed(label, getattr(vu, name)))
    vu.Mask_Refinement.process_video_segments = timer.timed("refinement", vu.Mask_Refinement.process_video_segments)
    track_tasks.write_frame_annotation = timer.timed("writing", track_tasks.write_frame_annotation)


def write_study(root):
    for window in range(WINDOWS):
        folder = root / "20230615" / "Camera7_1_20230615083000" / f"{window}min_to_{window + 1}min" / "right_cropped_frames"
        folder.mkdir(parents=True)
        for number in range(FRAMES):
            image = Image.new("RGB", (W, H), (40, 70, 50))
            x = PIG[0] + 2 * (window * FRAMES + number) % 40
            ImageDraw.Draw(image).ellipse((x, PIG[1], x + 35, PIG[3]), fill=(235, 150, 170))
            image.save(folder / f"{number:04d}.jpg")


def main():
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        write_study(root / "frames")
        factory = DesignedTrackingModels(disk_factory(*save_tiny_models(root)), (W, H), (PIG,))
        started = time.perf_counter()
        models = factory()
        building = time.perf_counter() - started
        timer = Timer()
        wrap_module_steps(timer)
        timed_models = wrap_models(models, timer)
        settings = TrackSettings(str(root / "frames"), str(root / "annotations"), pigs=1, seed_step=1)
        [chain] = plan_chains(settings)
        started = time.perf_counter()
        result = track_chain(chain, settings, lambda: timed_models)
        total = time.perf_counter() - started
    frames = result.propagated
    rest = total - sum(timer.seconds.values())
    print(f"vexo track: one chain of {WINDOWS} windows x {FRAMES} frames, tiny models on the CPU "
          f"(building them: {building:.1f} s)")
    print(f"  routes: {', '.join(row.seed_route for row in result.rows)}; {frames} frames propagated, "
          f"{total:.2f} s, {total / frames * 1e3:.0f} ms per frame")
    models_share = sum(timer.seconds[label] for label in ("detector", "image predictor", "video predictor"))
    for label, seconds in sorted(timer.seconds.items(), key=lambda item: -item[1]):
        print(f"  {label:<28} {seconds / frames * 1e3:8.1f} ms/frame  {seconds / total:6.1%}")
    print(f"  {'chain bookkeeping':<28} {rest / frames * 1e3:8.1f} ms/frame  {rest / total:6.1%}")
    print(f"  the caller's models: {models_share / total:.1%}; the module's and the pipeline's own steps: "
          f"{(total - models_share) / total:.1%}")


if __name__ == "__main__":
    main()
