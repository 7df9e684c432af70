"""The driver of `vexo extract` holds no per-window state: its memory does not grow with the study, and the
scheduler gets a few tasks per worker thread at a time."""
import operator
import shutil
import tracemalloc

import cv2
import numpy as np
import pytest

from vexo_pipeline import ExtractSettings, extract_study
from vexo_pipeline.engine import MIN_IN_FLIGHT, TASKS_PER_THREAD, Task, run_bounded

FPS, MINUTES = 25, 2
TIME_STEP = 0.01  # 15 frames a window, 200 windows a recording
WINDOWS_PER_RECORDING = 200


@pytest.fixture(scope="module")
def one_recording(tmp_path_factory):
    """A tiny two-minute recording: the windows' own work is small, so the pipeline's cost shows."""
    path = tmp_path_factory.mktemp("source") / "recording.mp4"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), FPS, (32, 24))
    for number in range(FPS * 60 * MINUTES):
        writer.write(np.full((24, 32, 3), number * 7 % 255, np.uint8))
    writer.release()
    return path


def study(folder, recording, count):
    """`count` copies of the recording, one camera's morning, one recording every three minutes."""
    day = folder / "day1"
    day.mkdir(parents=True)
    for number in range(count):
        minutes = 3 * number
        shutil.copyfile(recording, day / f"Camera1_1_20230615{8 + minutes // 60:02d}{minutes % 60:02d}00.mp4")
    return folder


def driver_peak(recordings, output, client):
    """(peak bytes allocated in this process during the run, the run's report); the local scheduler runs here too."""
    settings = ExtractSettings(str(recordings), str(output), sample_step=0, time_step=TIME_STEP, frame_skip=1000,
                               crop=False)
    tracemalloc.start()
    try:
        report = extract_study(settings, client=client)
        return tracemalloc.get_traced_memory()[1], report
    finally:
        tracemalloc.stop()


def test_the_driver_memory_does_not_grow_with_the_number_of_windows(one_recording, dask_client, tmp_path):
    small_count, large_count = 5, 50
    small = driver_peak(study(tmp_path / "small", one_recording, small_count), tmp_path / "small-out", dask_client)
    large = driver_peak(study(tmp_path / "large", one_recording, large_count), tmp_path / "large-out", dask_client)
    assert small[1].extracted == small_count * WINDOWS_PER_RECORDING and small[1].failures == []
    assert large[1].extracted == large_count * WINDOWS_PER_RECORDING and large[1].failures == []
    # Ten times the windows (1,000 against 10,000): the peak moves by less than a fixed bound, not tenfold.
    # What moves at all is the scheduler's own bounded logs (transitions, computations, events) filling up.
    assert large[0] - small[0] < 2_000_000, (small[0], large[0])


def test_tasks_go_to_the_scheduler_a_few_per_thread_at_a_time(dask_client):
    taken, finished, in_flight = [], {}, []

    def tasks():
        for number in range(200):
            taken.append(number)
            yield Task(number, operator.neg, (number,))

    for number, result in run_bounded(dask_client, tasks()):
        finished[number] = result
        in_flight.append(len(taken) - len(finished))
    assert finished == {number: -number for number in range(200)}
    threads = sum(dask_client.nthreads().values())
    assert max(in_flight) == max(MIN_IN_FLIGHT, TASKS_PER_THREAD * threads)
