import numpy as np
import pytest


@pytest.fixture(scope="session")
def clusters():
    """240 points in 12 columns: four well-separated clusters of whole numbers,
    so that every dtype the package accepts holds the same values exactly."""
    rng = np.random.default_rng(7)
    centres = rng.integers(0, 100, size=(4, 12))
    points = np.repeat(centres, 60, axis=0) + rng.integers(-6, 7, size=(240, 12))
    return np.clip(points, 0, 120).astype(np.float32)
