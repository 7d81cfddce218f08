"""The CSV writer of registered frames writes the cells pandas' `to_csv` writes, and the files
read back as they were written."""

import numpy as np
import pandas as pd
import pytest

from vantor import _native
from vantor.data import stored_frames
from vantor.data.stored_frames import describe, read_frame, write_frame

from test_registered_frames import awkward_frame

_EDGE_FLOATS = [0.0, -0.0, 1.0, 0.1, 1e-4, 1e-5, 9.999999999999999e-05, 1e15, 1e16, 9999999999999998.0,
                5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, np.inf, -np.inf, np.nan,
                0.30000000000000004, -1.5e-300, 1e22, 2.0**53, 42682638013.32248]


def _every_exponent(rng):
    """Doubles of every binary exponent: the lowest significand (the one whose lower neighbour is
    nearer), its neighbours, the highest, and random ones with few or many low bits set."""
    exponents = np.arange(2047, dtype=np.uint64) << np.uint64(52)
    top = np.uint64(2**52 - 1)
    random = rng.integers(0, 2**52, (2047, 40), dtype=np.uint64)
    few_bits = random >> rng.integers(10, 52, (2047, 40), dtype=np.uint64)
    fractions = np.concatenate([np.array([[0, 1, 2, 3, top, top - 1]] * 2047, dtype=np.uint64), random,
                                random & ~np.uint64(0xFFFFFFF), few_bits], axis=1)
    bits = (exponents[:, None] | fractions).ravel()
    return np.concatenate([bits, bits | np.uint64(1 << 63)]).view(np.float64)


def _short_decimals(rng):
    """Integers, powers of ten and two with their neighbours, and decimals of few digits: the
    values whose shortest digits end in zeros or sit on a tie between two candidates."""
    powers = np.concatenate([10.0 ** np.arange(-323, 309), 2.0 ** np.arange(-1074, 1024)])
    decimals = (rng.integers(1, 10**6, 30_000) * 10.0 ** rng.integers(-30, 30, 30_000))
    return np.concatenate([np.arange(-70_000, 70_000, dtype=np.float64), np.arange(0, 2**18) / 64.0,
                           np.arange(0, 100_000) / 1000.0, powers, np.nextafter(powers, 0),
                           np.nextafter(powers, np.inf), decimals, 2.0**50 + np.arange(-999, 999) / 4.0])


def test_floats_are_written_as_repr_writes_them():
    rng = np.random.default_rng(3)
    bits = rng.integers(0, 2**63, 200_000, dtype=np.uint64) | (rng.integers(0, 2, 200_000, dtype=np.uint64) << 63)
    values = np.concatenate([np.array(_EDGE_FLOATS), bits.view(np.float64),
                             rng.normal(size=50_000) * 10.0 ** rng.integers(-20, 20, 50_000),
                             _every_exponent(rng), _short_decimals(rng)])
    data, offsets = _native.float_repr_texts(values)
    texts = data.tobytes()
    written = [texts[offsets[i]: offsets[i + 1]].decode() for i in range(len(values))]
    assert written == ["" if v != v else repr(v) for v in values.tolist()]


@pytest.mark.parametrize("frame", [
    awkward_frame(500),
    awkward_frame(50)[["na_text"]],
    awkward_frame(50)[["x"]],
    pd.DataFrame({"v": _EDGE_FLOATS, "i": np.arange(len(_EDGE_FLOATS), dtype=np.uint16) * 4000,
                  "b": pd.array([True, None] * 10 + [False], dtype="boolean"),
                  "n": pd.array([None, 2**62] * 10 + [-1], dtype="Int64"), "f": np.float32(1.1)}),
    pd.DataFrame({"quote": ['a"b', "x,y", "line\nbreak", "", None] * 3, 7: [1.5] * 15}),
    pd.DataFrame({"x": np.arange(3.0)}).iloc[:0],
], ids=["every-kind", "one-text-column", "one-float-column", "numbers-and-flags", "quoting", "no-rows"])
def test_the_file_is_the_one_pandas_writes(frame, tmp_path, monkeypatch):
    monkeypatch.setattr(stored_frames, "_ROWS_PER_BLOCK", 7)  # several blocks
    path = tmp_path / "frame.csv"
    written = write_frame(frame, str(path))
    assert path.read_bytes() == frame.to_csv(index=False, lineterminator="\n").encode("utf-8")
    assert written == {"bytes": path.stat().st_size, "sha256": stored_frames.file_digest(str(path)),
                       "newlines": not len(frame) or any(isinstance(v, str) and "\n" in v
                                                         for v in frame.to_numpy().ravel())}
    pd.testing.assert_frame_equal(read_frame(str(path), dict(describe(frame), **written), "frame"), frame)


def test_carriage_returns_are_quoted_and_read_back(tmp_path):
    frame = pd.DataFrame({"text": ["a\rb", "c\r\nd", "", None, "e"], "x": np.arange(5.0)})
    path = str(tmp_path / "frame.csv")
    record = dict(describe(frame), **write_frame(frame, path))
    assert '"a\rb"' in open(path, newline="").read() and record["newlines"]
    pd.testing.assert_frame_equal(read_frame(path, record, "cr"), frame)
