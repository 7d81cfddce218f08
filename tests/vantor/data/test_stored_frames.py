"""The CSV writer of registered frames writes the cells pandas' `to_csv` writes, and the files
read back as they were written."""

import pickle

import numpy as np
import pandas as pd
import pytest

from vantor import _native
from vantor.data import stored_frames
from vantor.data.stored_frames import describe, read_frame, write_frame

from test_registered_frames import awkward_frame

pytestmark = [pytest.mark.compiled_kernels, pytest.mark.pandas3]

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


def _both_readers(path, record, monkeypatch):
    """The file read by the compiled reader and by Arrow's (each a frame, or the error it
    raised), and whether the compiled reader read it."""
    took = []
    read_native = stored_frames._read_native
    monkeypatch.setattr(stored_frames, "_read_native", lambda *args: took.append(read_native(*args)) or took[-1])

    def read():
        try:
            return read_frame(path, record, "frame")
        except stored_frames.StoredFrameError as error:
            return str(error)

    compiled = read()
    with monkeypatch.context() as arrow_only:
        arrow_only.setattr(stored_frames, "_native_kinds", lambda plans: None)
        arrow = read()
    return compiled, arrow, bool(took) and took[0] is not None


def _same(compiled, arrow):
    assert type(compiled) is type(arrow)
    if isinstance(arrow, str):
        assert compiled == arrow
        return
    pd.testing.assert_frame_equal(compiled, arrow, check_exact=True)
    # Bit for bit, in the same blocks, texts shared alike.
    assert pickle.dumps(compiled) == pickle.dumps(arrow)


@pytest.mark.parametrize("threads", [1, 3])
def test_the_compiled_reader_reads_every_value_as_arrows_reader_does(threads, tmp_path, monkeypatch):
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2**64, 100_000, dtype=np.uint64)
    floats = np.concatenate([np.array(_EDGE_FLOATS), bits.view(np.float64), _every_exponent(rng),
                             _short_decimals(rng), np.nextafter(0.0, 1.0) * np.arange(1, 2000)])
    floats = floats[: len(floats) // 4 * 4].reshape(-1, 4)
    n = len(floats)
    texts = np.array(["north", "say \"west\"", "south, east", "", "ünï", "\"", ",", "x" * 300], dtype=object)
    frame = pd.DataFrame(floats, columns=["a", "b", "c", "d"]).assign(
        count=rng.integers(-2**63, 2**63 - 1, n, endpoint=True),
        text=texts[rng.integers(0, len(texts), n)], gap=pd.Series(texts, dtype=object).sample(n, replace=True,
                                                                                           random_state=1).values)
    frame.loc[::7, "gap"] = None
    frame.loc[:2, "count"] = [-2**63, 2**63 - 1, 0]
    monkeypatch.setattr(stored_frames, "thread_count", lambda: threads)
    monkeypatch.setattr(stored_frames, "_BLOCK_BYTES", 256)  # many blocks, and lines longer than one
    path = str(tmp_path / "frame.csv")
    record = dict(describe(frame), **write_frame(frame, path))
    compiled, arrow, took = _both_readers(path, record, monkeypatch)
    assert took and not record["newlines"]
    _same(compiled, arrow)
    pd.testing.assert_frame_equal(compiled, frame, check_exact=True)
    # Every float as written, -0.0 and subnormals among them (a NaN of any payload is written empty).
    got, present = compiled[list("abcd")].to_numpy(), ~np.isnan(floats)
    assert (got.view(np.uint64)[present] == floats.view(np.uint64)[present]).all() and np.isnan(got[~present]).all()


_TEMPLATE = pd.DataFrame({"x": [1.5], "n": [1], "t": ["a"]})


@pytest.mark.parametrize("body, rows", [(body, 1) for body in [
    "+1.5,1,a\n", " 1.5,1,a\n", "1.5 ,1,a\n", "1e400,1,a\n", "1e-400,1,a\n", "infinity,1,a\n", "NaN,1,a\n",
    "Inf,1,a\n", "nan(1),1,a\n", "-nan,1,a\n", "0x1p3,1,a\n", '"1.5",1,a\n', "1.5,,a\n", "1.5,1.0,a\n",
    "1.5,+1,a\n", "1.5,9223372036854775808,a\n", '1.5,1,a"b\n', '1.5,1,"a"b\n', '1.5,1,"a\n', "1.5,1,a\r\n",
    "1.5,1\n", "1.5,1,a,b\n", "1.5,1,a", "1.5,1,a\n\n"]] + [
    ("1.5,1,a\n1.5,1,a\n", 1),  # more rows than the record's
    ("1.5,1,a\n" * 3000 + "1.5,1,\udcff\n", 3001),  # a byte that is no UTF-8
], ids=repr)
def test_fields_the_writer_does_not_give_go_to_arrows_reader(body, rows, tmp_path, monkeypatch):
    path = tmp_path / "frame.csv"
    path.write_bytes(b"x,n,t\n" + body.encode("utf-8", "surrogateescape"))
    record = dict(describe(_TEMPLATE), newlines=False, rows=rows)
    compiled, arrow, took = _both_readers(str(path), record, monkeypatch)
    assert not took
    _same(compiled, arrow)
