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


# ---- the caller's real model classes (tests/real_models.py), built once per session ----


@pytest.fixture(scope="session")
def sam2_predictor():
    """A real SAM2 image predictor with random weights, on the CPU."""
    from real_models import sam2_image_predictor

    return sam2_image_predictor()


@pytest.fixture(scope="session")
def grounding_dino(tmp_path_factory):
    """A tiny real Grounding DINO: (processor, model), random weights, on the CPU."""
    from real_models import grounding_dino_model, grounding_dino_processor

    return grounding_dino_processor(tmp_path_factory.mktemp("grounding_dino")), grounding_dino_model()
