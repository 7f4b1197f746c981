"""find_image and locate_all against a slow numpy model, on the kernel in use.

scripts/test runs this file once per search kernel the CPU supports, with
MELVORA_CORE_KERNEL forcing each in turn; the results must never depend on it.
"""

import ast
import os
import subprocess
import sys

import numpy as np
import pytest

import melvora_core
from pixels import model_find, model_locate_all


def flat_image(rng, width, height, colours, dominant):
    palette = rng.integers(0, 256, size=(colours, 3), dtype=np.uint8)
    pick = np.where(rng.random((height, width)) < dominant, 0, rng.integers(0, colours, (height, width)))
    image = np.empty((height, width, 4), dtype=np.uint8)
    image[:, :, :3] = palette[pick]
    image[:, :, 3] = rng.integers(0, 256, (height, width), dtype=np.uint8)  # never read
    return image


def plant(rng, hay, needle, x, y, noise):
    nh, nw = needle.shape[:2]
    patch = needle[:, :, :3].astype(np.int32)
    if noise:
        patch = patch + rng.integers(-noise, noise + 1, patch.shape)
    hay[y : y + nh, x : x + nw, :3] = np.clip(patch, 0, 255).astype(np.uint8)


def cases(seed, count):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        width, height = int(rng.integers(1, 60)), int(rng.integers(1, 24))
        nw = int(rng.integers(1, min(width, 20) + 1))
        nh = int(rng.integers(1, min(height, 6) + 1))
        hay = flat_image(rng, width, height, int(rng.integers(1, 5)), rng.uniform(0.5, 0.97))
        needle = flat_image(rng, nw, nh, int(rng.integers(1, 4)), rng.uniform(0.3, 0.9))
        for _ in range(int(rng.integers(0, 4))):
            x, y = int(rng.integers(0, width - nw + 1)), int(rng.integers(0, height - nh + 1))
            plant(rng, hay, needle, x, y, int(rng.choice([0, 0, 5, 20, 26])))
            if x + nw < width - nw and rng.random() < 0.5:  # a neighbour for the skip rule
                plant(rng, hay, needle, x + nw, y, 0)
        if rng.random() < 0.3:
            region = (0, 0, width, height)
        else:
            left = int(rng.integers(0, width - nw + 1))
            top = int(rng.integers(0, height - nh + 1))
            region = (left, top, int(rng.integers(left + nw, width + 1)),
                      int(rng.integers(top + nh, height + 1)))
        yield hay, needle, region


CONFIDENCES = [1.0, 0.99, 0.9, 0.8, 0.6, 0.0, -0.5, 1.001]


@pytest.mark.parametrize("seed", range(4))
def test_searches_agree_with_the_model_on_random_flat_images(seed, origin):
    rng = np.random.default_rng(100 + seed)
    ox, oy = origin
    for hay, needle, region in cases(seed, 60):
        height, width = hay.shape[:2]
        nh, nw = needle.shape[:2]
        hb, nb = hay.tobytes(), needle.tobytes()
        confidence = float(rng.choice(CONFIDENCES))
        for grey in (0, 1):
            expected = model_find(hay, needle, confidence, grey, region)
            if expected is not None:
                expected = (expected[0] + ox, expected[1] + oy)
            got = melvora_core.find_image(hb, width, height, nb, nw, nh, confidence, grey, region)
            assert got == expected, (width, height, nw, nh, region, confidence, grey)
        expected = [(x + ox, y + oy) for x, y in model_locate_all(hay, needle, confidence)]
        got = melvora_core.locate_all(hb, width, height, nb, nw, nh, confidence)
        assert got == expected, (width, height, nw, nh, confidence)


def dialog_with_button(rng, width, height, pad):
    """A white dialog with dark text-like marks, and a button padded with white."""
    hay = np.full((height, width, 4), 255, dtype=np.uint8)
    marks = rng.random((height, width)) < 0.05
    hay[marks, :3] = rng.integers(0, 80, (int(marks.sum()), 3), dtype=np.uint8)
    face = rng.integers(0, 256, (6, 10, 4), dtype=np.uint8)
    needle = np.full((6 + 2 * pad, 10 + 2 * pad, 4), 255, dtype=np.uint8)
    needle[pad : pad + 6, pad : pad + 10] = face
    return hay, needle


@pytest.mark.parametrize("confidence", [1.0, 0.9])
def test_a_button_padded_with_the_dialogs_colour_is_found_where_it_was_put(confidence, origin):
    ox, oy = origin
    rng = np.random.default_rng(7)
    hay, needle = dialog_with_button(rng, 640, 480, pad=3)
    nh, nw = needle.shape[:2]
    spots = [(600 - 1, 400), (17, 33), (17 + nw, 33)]  # the last two touch on one row
    for x, y in spots:
        hay[y : y + nh, x : x + nw] = needle
    width, height = 640, 480
    hb, nb = hay.tobytes(), needle.tobytes()
    for grey in (0, 1):
        assert melvora_core.find_image(hb, width, height, nb, nw, nh, confidence, grey,
                                       (0, 0, width, height)) == (17 + ox, 33 + oy)
        assert melvora_core.find_image(hb, width, height, nb, nw, nh, confidence, grey,
                                       (18, 0, width, height)) == (17 + nw + ox, 33 + oy)
    assert melvora_core.locate_all(hb, width, height, nb, nw, nh, confidence) == [
        (17 + ox, 33 + oy), (17 + nw + ox, 33 + oy), (599 + ox, 400 + oy)]


def test_forcing_an_unknown_kernel_fails_the_import_and_names_the_choices():
    env = dict(os.environ, MELVORA_CORE_KERNEL="no-such-kernel")
    result = subprocess.run([sys.executable, "-c", "import melvora_core"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "ValueError" in result.stderr
    assert "'no-such-kernel'" in result.stderr
    assert "available: scalar" in result.stderr


def test_forcing_the_scalar_kernel_adds_nothing_to_the_module():
    env = dict(os.environ, MELVORA_CORE_KERNEL="scalar")
    code = "import melvora_core; print(sorted(vars(melvora_core)))"
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout) == sorted(vars(melvora_core))
