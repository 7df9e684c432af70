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


# ---- one local Dask cluster for the pipeline command's tests ----


@pytest.fixture(scope="session")
def dask_client():
    """Two worker processes on 127.0.0.1, started once for the session and stopped after it.

    The workers import the tests' own model factories by name, so this folder is on their path,
    also for a worker that its nanny starts again after a test killed it.
    """
    import os

    from distributed import Client, LocalCluster

    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(__file__), saved]))
    try:
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            yield client
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved
