"""What find_image and locate_all report, against hand-made fixtures and an
independent numpy model."""

import math
import random

import numpy as np
import pytest

import melvora_core as core
from pixels import image, model_find, model_locate_all, tolerance


def find(hay, needle, confidence=1.0, grey=0, region=None, hay_height=None):
    hh, hw = hay.shape[:2]
    nh, nw = needle.shape[:2]
    if region is None:
        region = (0, 0, hw, hh)
    return core.find_image(hay.tobytes(), hw, hh if hay_height is None else hay_height,
                           needle.tobytes(), nw, nh, confidence, grey, region)


def locate(hay, needle, confidence=1.0):
    hh, hw = hay.shape[:2]
    nh, nw = needle.shape[:2]
    return core.locate_all(hay.tobytes(), hw, hh, needle.tobytes(), nw, nh, confidence)


def shifted(points, origin):
    return [(x + origin[0], y + origin[1]) for x, y in points]


# Confidence -> tolerance, single precision all the way.
TOLERANCES = [
    (1.1, -25), (1.004, -1), (1.001, 0), (1.0, 0), (0.999, 0), (0.99, 2), (0.95, 12),
    (0.9, 25), (0.85, 38), (0.8, 50), (0.75, 63), (0.7, 76), (0.6, 101), (0.5, 127),
    (0.4, 153), (0.2, 204), (0.0, 255), (-0.5, 382),
]


@pytest.mark.parametrize("confidence,t", TOLERANCES)
def test_tolerance_is_the_largest_channel_difference_that_passes(confidence, t, origin):
    assert tolerance(confidence) == t  # the test model agrees with the table
    needle = image(1, 1, (0, 0, 0))
    for diff in range(0, 256):
        for channel in range(3):
            bgr = [0, 0, 0]
            bgr[channel] = diff
            expected = origin if diff <= t else None
            assert find(image(1, 1, bgr), needle, confidence) == expected, (diff, channel)


@pytest.mark.parametrize("confidence", [math.nan, math.inf, -math.inf, 1e39, -1e10])
def test_non_finite_or_huge_confidence_matches_nothing(confidence):
    hay = image(3, 3, (9, 9, 9))
    assert find(hay, image(1, 1, (9, 9, 9)), confidence) is None
    assert find(hay, image(1, 1, (9, 9, 9)), confidence, grey=1) is None
    assert locate(hay, image(1, 1, (9, 9, 9)), confidence) == []


def test_fourth_byte_is_never_compared(origin):
    hay = image(2, 1, (10, 20, 30), x4=255)
    needle = image(1, 1, (10, 20, 30), x4=0)
    assert find(hay, needle) == origin
    assert locate(hay, needle) == shifted([(0, 0), (1, 0)], origin)


@pytest.mark.parametrize("grey", [1, 2, -7])
def test_grey_matches_red_against_dark_green_where_colour_cannot(grey, origin):
    red = image(1, 1, (0, 0, 255))  # grey 63
    dark_green = image(1, 1, (0, 80, 0))  # grey 50
    t13, t12 = 0.948, 0.952  # tolerances 13 and 12
    assert tolerance(t13) == 13 and tolerance(t12) == 12
    assert find(dark_green, red, t13, grey=grey) == origin
    assert find(dark_green, red, t12, grey=grey) is None
    assert find(dark_green, red, 0.0001, grey=0) is None


def test_first_match_is_in_reading_order_and_the_upper_one_wins(origin):
    hay = image(10, 8, (50, 50, 50))
    needle = image(2, 2, (1, 2, 3))
    hay[5:7, 0:2] = needle  # lower, further left
    hay[2:4, 6:8] = needle  # upper, further right
    hay[2:4, 8:10] = needle  # same row, further right
    assert find(hay, needle) == (6 + origin[0], 2 + origin[1])


@pytest.mark.parametrize(
    "region,expected",
    [
        ((0, 0, 10, 8), (7, 5)),
        ((7, 5, 9, 7), (7, 5)),  # exactly the needle's area
        ((0, 0, 8, 8), None),  # right edge is exclusive
        ((0, 0, 10, 6), None),  # so is the bottom
        ((8, 0, 10, 8), None),  # left of the match is outside
        ((0, 6, 10, 8), None),
        ((3, 3, 4, 8), None),  # narrower than the needle
    ],
)
def test_region_edges(region, expected, origin):
    hay = image(10, 8, (0, 0, 0))
    hay[5:7, 7:9] = (200, 100, 50, 0)
    needle = image(2, 2, (200, 100, 50))
    want = None if expected is None else (expected[0] + origin[0], expected[1] + origin[1])
    assert find(hay, needle, region=region) == want


@pytest.mark.parametrize("nw,nh", [(0, 0), (0, 2), (2, 0), (-3, 1), (1, -3), (-1, -1)])
def test_needle_without_pixels_matches_at_the_region_corner(nw, nh, origin):
    hay = image(6, 6, (1, 1, 1))
    got = core.find_image(hay.tobytes(), 6, 6, b"", nw, nh, 1.0, 0, (2, 3, 6, 6))
    assert got == (2 + origin[0], 3 + origin[1])
    # ...only when the region admits a position.
    assert core.find_image(hay.tobytes(), 6, 6, b"", nw, nh, 1.0, 0, (2, 3, 2 + nw - 1, 6)) is None


@pytest.mark.parametrize("hay_height", [0, -5, 1, 3, 10**6])
def test_haystack_height_argument_is_unused(hay_height, origin):
    hay = image(5, 4, (0, 0, 0))
    hay[3, 4] = (9, 8, 7, 0)
    needle = image(1, 1, (9, 8, 7))
    assert find(hay, needle, hay_height=hay_height) == (4 + origin[0], 3 + origin[1])


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_bytes_like_inputs(kind, origin):
    hay = image(4, 4, (0, 0, 0))
    hay[2, 1] = (5, 5, 5, 0)
    needle = image(1, 1, (5, 5, 5))
    h, n = kind(hay.tobytes()), kind(needle.tobytes())
    assert core.find_image(h, 4, 4, n, 1, 1, 1.0, 0, (0, 0, 4, 4)) == (1 + origin[0], 2 + origin[1])
    assert core.locate_all(h, 4, 4, n, 1, 1, 1.0) == [(1 + origin[0], 2 + origin[1])]


GOOD_FIND = (b"\0" * 16, 2, 2, b"\0" * 4, 1, 1, 1.0, 0, (0, 0, 2, 2))


@pytest.mark.parametrize(
    "args,error",
    [
        (GOOD_FIND[:8] + ([0, 0, 2, 2],), (TypeError, SystemError)),
        (GOOD_FIND[:8] + ((0, 0, 2),), TypeError),
        (GOOD_FIND[:8] + ((0, 0, 2, 2, 2),), TypeError),
        (GOOD_FIND[:8] + ((0, 0, 2.5, 2),), TypeError),
        (("text",) + GOOD_FIND[1:], TypeError),
        (GOOD_FIND[:3] + ("n",) + GOOD_FIND[4:], TypeError),
        (GOOD_FIND[:1] + (2**31,) + GOOD_FIND[2:], OverflowError),
        (GOOD_FIND[:6] + ("high",) + GOOD_FIND[7:], TypeError),
        (GOOD_FIND[:8], TypeError),
        (GOOD_FIND + (1,), TypeError),
    ],
)
def test_find_image_parse_errors(args, error):
    with pytest.raises(error):
        core.find_image(*args)


@pytest.mark.parametrize(
    "args",
    [
        ("text", 1, 1, b"\0" * 4, 1, 1, 1.0),
        (b"\0" * 4, 1, 1, b"\0" * 4, 1, 1),
        (b"\0" * 4, 1, 1, b"\0" * 4, 1, 1, 1.0, 0),
        (b"\0" * 4, 1.5, 1, b"\0" * 4, 1, 1, 1.0),
        ([0, 0, 0, 0], 1, 1, b"\0" * 4, 1, 1, 1.0),
    ],
)
def test_locate_all_parse_errors(args):
    with pytest.raises(TypeError):
        core.locate_all(*args)


# locate_all: the matches it reports and the positions it skips.
@pytest.mark.parametrize("confidence", [0.0, 0.3, 0.9, 1.0])
def test_locate_all_haystack_that_is_the_needle(confidence, origin):
    rng = np.random.default_rng(1)
    needle = rng.integers(0, 256, (3, 4, 4), dtype=np.uint8)
    assert locate(needle, needle, confidence) == [origin]


@pytest.mark.parametrize("confidence", [0.0, 0.3, 0.9, 1.0])
def test_locate_all_two_copies_side_by_side(confidence, origin):
    rng = np.random.default_rng(2)
    needle = rng.integers(0, 256, (3, 4, 4), dtype=np.uint8)
    hay = np.concatenate([needle, needle], axis=1)
    assert locate(hay, needle, confidence) == shifted([(0, 0), (4, 0)], origin)


@pytest.mark.parametrize("confidence", [0.0, 0.5, 1.0])
def test_locate_all_uniform_skips_by_needle_width_on_every_row(confidence, origin):
    hay = image(5, 3, (7, 7, 7), x4=1)
    needle = image(2, 2, (7, 7, 7), x4=2)
    expected = [(x, y) for y in range(2) for x in (0, 2)]  # never x = 3
    assert locate(hay, needle, confidence) == shifted(expected, origin)


def test_locate_all_overlapping_rows_are_each_reported(origin):
    hay = image(3, 3, (0, 0, 0))
    needle = image(3, 2, (0, 0, 0))
    assert locate(hay, needle) == shifted([(0, 0), (0, 1)], origin)


@pytest.mark.parametrize("nh,hh", [(0, 2), (-1, 2), (0, 0)])
def test_locate_all_needle_without_height_reports_every_stride(nh, hh, origin):
    hay = image(5, max(hh, 0), (1, 2, 3))
    got = core.locate_all(hay.tobytes(), 5, hh, b"", 2, nh, 1.0)
    expected = [(x, y) for y in range(hh - nh + 1) for x in (0, 2)]
    assert got == shifted(expected, origin)


@pytest.mark.parametrize("confidence,found", [(1.004, False), (1.5, False), (1.003, True)])
def test_locate_all_confidence_above_one(confidence, found, origin):
    hay = image(2, 2, (4, 4, 4))
    assert locate(hay, image(2, 2, (4, 4, 4)), confidence) == ([origin] if found else [])


def test_locate_all_haystack_smaller_than_needle_is_empty():
    assert locate(image(3, 3), image(4, 1)) == []
    assert locate(image(3, 3), image(1, 4)) == []


def test_full_hd_needle_at_the_bottom_right_corner(origin):
    rng = np.random.default_rng(3)
    hay = rng.integers(0, 256, (1080, 1920, 4), dtype=np.uint8)
    needle = hay[1040:1080, 1870:1920].copy()
    expected = (1870 + origin[0], 1040 + origin[1])
    assert find(hay, needle) == expected
    assert find(hay, needle, 0.95, grey=1) == expected
    assert locate(hay, needle) == [expected]


def _random_case(rng: random.Random):
    hw, hh = rng.randint(1, 40), rng.randint(1, 30)
    nw, nh = rng.randint(1, min(hw, 8)), rng.randint(1, min(hh, 6))
    palette = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(rng.randint(1, 4))]
    hay = np.empty((hh, hw, 4), dtype=np.uint8)
    idx = np.array([rng.randrange(len(palette)) for _ in range(hw * hh)]).reshape(hh, hw)
    hay[..., :3] = np.array(palette, dtype=np.uint8)[idx]
    hay[..., 3] = rng.randrange(256)
    x, y = rng.randint(0, hw - nw), rng.randint(0, hh - nh)
    needle = hay[y : y + nh, x : x + nw].copy()
    noise = rng.choice([0, 0, 3, 20, 60])
    if noise:
        jitter = np.array([[rng.randint(-noise, noise) for _ in range(3)]
                           for _ in range(nw * nh)]).reshape(nh, nw, 3)
        needle[..., :3] = np.clip(needle[..., :3].astype(int) + jitter, 0, 255)
    needle[..., 3] = rng.randrange(256)
    return hay, needle


def test_random_images_agree_with_the_model(origin):
    rng = random.Random(20261215)
    confidences = [1.0, 0.99, 0.95, 0.9, 0.8, 0.6, 0.3, 0.0, 1.002, 1.01]
    for case in range(400):
        hay, needle = _random_case(rng)
        hh, hw = hay.shape[:2]
        conf = rng.choice(confidences)
        grey = rng.choice([0, 1])
        left, top = rng.randint(0, hw), rng.randint(0, hh)
        region = (left, top, rng.randint(left, hw), rng.randint(top, hh))
        for r in (region, (0, 0, hw, hh)):
            want = model_find(hay, needle, conf, grey, r)
            if want is not None:
                want = (want[0] + origin[0], want[1] + origin[1])
            assert find(hay, needle, conf, grey, r) == want, (case, conf, grey, r)
        want_all = shifted(model_locate_all(hay, needle, conf), origin)
        assert locate(hay, needle, conf) == want_all, (case, conf)
