"""Frame extraction of a 2560 x 1440 recording window: crop beside the marker,
resize to height 720, JPEG write; the native method against a plain Python loop
over the same OpenCV calls."""
import contextlib
import io
import os
import statistics
import tempfile
import time

import cv2
import numpy as np

import vexo_utils as vu
from common import report

WIDTH, HEIGHT, FRAMES, FPS = 2560, 1440, 40, 25
CROP = (420, 0, 2560, 1440)  # 2140 x 1440, written at 1070 x 720


def write_recording(path):
    """A slowly panning textured scene with an orange marker."""
    rng = np.random.default_rng(0)
    scene = cv2.GaussianBlur((rng.random((HEIGHT, WIDTH + 4 * FRAMES, 3)) * 255).astype(np.uint8), (0, 0), 6)
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"mp4v"), FPS, (WIDTH, HEIGHT))
    for i in range(FRAMES):
        frame = np.ascontiguousarray(scene[:, 4 * i:4 * i + WIDTH])
        frame[600:700, 470:520] = (0, 128, 255)
        writer.write(frame)
    writer.release()


def plain_loop(video_path, output_dir, start_min, end_min, box, height, frame_skip):
    """The window as a plain Python loop would extract it."""
    os.makedirs(output_dir, exist_ok=True)
    capture = cv2.VideoCapture(video_path)
    fps = int(capture.get(cv2.CAP_PROP_FPS))
    start_frame, end_frame = fps * 60 * start_min, fps * 60 * end_min
    capture.set(cv2.CAP_PROP_POS_FRAMES, start_frame)
    capture.read()
    x1, y1, x2, y2 = box
    print(f"Detected crop region for Camera 61: x1={x1}, y1={y1}, x2={x2}, y2={y2}")
    frame_count, saved_count = start_frame, 0
    while frame_count < end_frame:
        ok, frame = capture.read()
        if not ok:
            break
        if frame_count % frame_skip == 0 or frame_count == end_frame - 1:
            print(f"Processing frame {frame_count} (saved as {saved_count:04d}.jpg)")
            image = frame[y1:y2, x1:x2]
            width = int(np.ceil(height * (image.shape[1] / image.shape[0])))
            image = cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA)
            cv2.imwrite(os.path.join(output_dir, f"{saved_count:04d}.jpg"), image)
            saved_count += 1
        frame_count += 1
    capture.release()
    print(f"Cropped frames from {start_min} to {end_min} minutes saved to {output_dir}.")
    print("Dim:", image.shape)


def decode_only(video_path):
    """The floor: seeking and decoding the same frames, nothing written."""
    capture = cv2.VideoCapture(video_path)
    capture.read()
    while capture.read()[0]:
        pass
    capture.release()


def interleaved_medians(funcs, repeats=9):
    """Median time of each function, the runs alternating so that the load of
    a shared machine falls on all of them alike."""
    times = [[] for _ in funcs]
    for i in range(repeats):
        order = list(range(len(funcs)))[::1 if i % 2 else -1]
        for k in order:
            start = time.perf_counter()
            funcs[k]()
            times[k].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def quiet(func):
    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            func()
    return run


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "window.mp4")
        write_recording(path)
        for frame_skip in (1, 5):
            written = len(range(0, FRAMES - 1, frame_skip))
            processor = vu.VideoProcessor(resize_dim=(1070, 720), frame_skip=frame_skip,
                                          camera_crop_coords={"61": CROP})
            native_dir, plain_dir = os.path.join(tmp, "native"), os.path.join(tmp, "plain")
            native = quiet(lambda: processor.crop_video_to_frames(path, native_dir, 0, 1, "61"))
            plain = quiet(lambda: plain_loop(path, plain_dir, 0, 1, CROP, 720, frame_skip))
            native()
            plain()
            for name in sorted(os.listdir(plain_dir)):
                with open(os.path.join(native_dir, name), "rb") as a, open(os.path.join(plain_dir, name), "rb") as b:
                    assert a.read() == b.read(), name
            loop_time, native_time, floor = interleaved_medians([plain, native, lambda: decode_only(path)])
            report(f"crop_video_to_frames, {FRAMES - 1} frames {WIDTH}x{HEIGHT} -> 1070x720 JPEG, "
                   f"frame_skip {frame_skip} ({written} written)",
                   [("plain Python loop", loop_time), ("native", native_time),
                    ("floor: decoding every frame, nothing written", floor)])
            print(f"  frames read per second: plain {(FRAMES - 1) / loop_time:.1f}, "
                  f"native {(FRAMES - 1) / native_time:.1f}")


if __name__ == "__main__":
    main()
