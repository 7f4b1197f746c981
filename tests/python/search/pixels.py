"""Small helpers to build BGRX images for the search tests, and an independent
slow model of both searches written with numpy."""

from __future__ import annotations

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

INT32_MIN = -(2**31)


def image(width: int, height: int, bgr=(0, 0, 0), x4: int = 0) -> np.ndarray:
    """A height x width x 4 uint8 array filled with one colour."""
    a = np.empty((height, width, 4), dtype=np.uint8)
    a[..., 0], a[..., 1], a[..., 2], a[..., 3] = bgr[0], bgr[1], bgr[2], x4
    return a


def tolerance(confidence: float) -> int:
    """The per-channel tolerance, computed in float32 like the module."""
    with np.errstate(over="ignore", invalid="ignore"):
        e = (np.float32(1.0) - np.float32(confidence)) * np.float32(255.0)
    if not np.isfinite(e) or not (-(2.0**31) <= float(e) < 2.0**31):
        return INT32_MIN
    return int(e)


def _grey(a: np.ndarray) -> np.ndarray:
    a = a.astype(np.int32)
    return (a[..., 0] + 5 * a[..., 1] + 2 * a[..., 2]) >> 3


def match_map(hay: np.ndarray, needle: np.ndarray, t: int, grey: bool) -> np.ndarray:
    """Boolean map over every needle position in the haystack."""
    nh, nw = needle.shape[:2]
    if grey:
        windows = sliding_window_view(_grey(hay), (nh, nw))
        diff = np.abs(windows - _grey(needle))
        return (diff <= t).all(axis=(2, 3))
    windows = sliding_window_view(hay[..., :3].astype(np.int32), (nh, nw, 3))[:, :, 0]
    diff = np.abs(windows - needle[..., :3].astype(np.int32))
    return (diff <= t).all(axis=(2, 3, 4))


def model_find(hay, needle, confidence, grey, region):
    left, top, right, bottom = region
    nh, nw = needle.shape[:2]
    if right - left < nw or bottom - top < nh:
        return None
    if nw <= 0 or nh <= 0:
        return (left, top)
    m = match_map(hay, needle, tolerance(confidence), grey)
    sub = m[top : bottom - nh + 1, left : right - nw + 1]
    ys, xs = np.nonzero(sub)
    if len(ys) == 0:
        return None
    return (int(xs[0]) + left, int(ys[0]) + top)  # np.nonzero is in row-major order


def model_locate_all(hay, needle, confidence):
    hh, hw = hay.shape[:2]
    nh, nw = needle.shape[:2]
    if hw < nw or hh < nh:
        return []
    m = match_map(hay, needle, tolerance(confidence), False)
    out = []
    for y in range(hh - nh + 1):
        x = 0
        while x <= hw - nw:
            if m[y, x]:
                out.append((x, y))
                x += nw
            else:
                x += 1
    return out
