"""Small synthetic recordings for the ingestion tests.

Each frame carries its own number as horizontal black/white bands below a grey
strip that may hold an orange marker, so a written JPEG (cropped and resized
or not) still tells which source frame it came from.
"""
import cv2
import numpy as np

WIDTH, HEIGHT = 320, 128
STRIP = 32  # rows above the number bands
BITS = 6
BAND = (HEIGHT - STRIP) // BITS
ORANGE = (0, 128, 255)  # BGR; hue 15, full saturation and value
MARKER = (200, 8, 216, 24)  # x1, y1, x2, y2 of the marker in every frame


def frame_image(number, marker=MARKER):
    image = np.full((HEIGHT, WIDTH, 3), 128, np.uint8)
    for bit in range(BITS):
        top = STRIP + bit * BAND
        image[top:top + BAND] = 255 if number >> bit & 1 else 0
    if marker is not None:
        x1, y1, x2, y2 = marker
        image[y1:y2, x1:x2] = ORANGE
    return image


def frame_number(image):
    """The number banded into `image`, whatever its width and (scaled) height."""
    scale = image.shape[0] / HEIGHT
    number = 0
    for bit in range(BITS):
        row = int((STRIP + (bit + 0.5) * BAND) * scale)
        if image[row, :, :].mean() > 128:
            number |= 1 << bit
    return number


def write_recording(path, count, fps=5, fourcc="mp4v", marker=MARKER):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*fourcc), fps, (WIDTH, HEIGHT))
    assert writer.isOpened(), f"this OpenCV cannot write {fourcc} to {path}"
    for number in range(count):
        writer.write(frame_image(number, marker))
    writer.release()
    return str(path)


def written_numbers(folder):
    """Source frame number of every JPEG in `folder`, in file-name order."""
    names = sorted(p.name for p in folder.iterdir())
    assert names == [f"{i:04d}.jpg" for i in range(len(names))]
    return [frame_number(cv2.imread(str(folder / name))) for name in names]
