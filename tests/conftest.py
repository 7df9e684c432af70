import numpy as np
import pytest


def ellipse_mask(shape, center, radii, dtype=np.uint8):
    """A filled axis-aligned ellipse: rows/cols of `shape`, center (row, col), radii (row, col)."""
    rows, cols = np.ogrid[: shape[0], : shape[1]]
    inside = ((rows - center[0]) / radii[0]) ** 2 + ((cols - center[1]) / radii[1]) ** 2 <= 1.0
    return inside.astype(dtype)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
