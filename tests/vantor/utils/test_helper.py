import json
import math
import time

import numpy as np
import pytest

from vantor.utils.helper import (
    KEPT_FREE_BYTES,
    NumpyEncoder,
    add_docs,
    clear_mlflow_run_system_tag,
    convert_timestamp_to_datetime,
    hash_list_dict,
    make_hash,
    release_free_memory,
    safe_execute,
    vt_lru_cache,
)


class Facade:
    def __init__(self):
        self.runs = 0

    @vt_lru_cache(maxsize=None)
    def run(self, x=0, y=0):
        self.runs += 1
        if x == "fail" and self.runs == 1:
            raise RuntimeError("first call fails")
        return {"x": x, "y": y}


def test_cache_is_per_instance_and_keyed_by_call_form():
    facade = Facade()
    assert "run" not in vars(facade)
    first = facade.run(x=1)
    assert facade.run(x=1) is first
    assert facade.runs == 1
    assert "run" in vars(facade) and "run" in vars(Facade)
    facade.run(1)  # by position: another key
    facade.run(x=1, y=2)
    facade.run(y=2, x=1)  # keyword order matters
    assert facade.runs == 4

    other = Facade()
    assert other.run(x=1) is not first
    assert other.runs == 1


def test_failed_call_is_not_cached():
    facade = Facade()
    with pytest.raises(RuntimeError):
        facade.run(x="fail")
    assert facade.run(x="fail") == {"x": "fail", "y": 0}
    assert facade.runs == 2


def test_make_hash_of_sequences_and_dicts():
    assert make_hash([1, [2, 3]]) == (hash(1), (hash(2), hash(3)))
    assert make_hash((1, 2)) == make_hash([1, 2])
    a, b = {"b": [1, 2], "a": 3}, {"a": 3, "b": [1, 2]}
    assert isinstance(make_hash(a), int) and make_hash(a) == make_hash(b)
    assert a == {"b": [1, 2], "a": 3}
    with pytest.raises(TypeError):
        make_hash({1: "a", "b": 2})


def test_hash_list_dict_makes_equal_hashable_copies():
    t = (1, 2)
    assert hash_list_dict(t) is t
    first, second = hash_list_dict([1, 2]), hash_list_dict([1, 2])
    assert isinstance(first, list) and first == [1, 2]
    assert hash(first) == hash(second)
    wrapped = hash_list_dict({"bins": [1, 2]})
    assert wrapped == {"bins": [1, 2]}
    assert hash(wrapped) == hash(hash_list_dict({"bins": [1, 2]}))


def test_add_docs_and_safe_execute():
    def documented():
        """B"""

    def bare():
        pass

    assert add_docs("A")(documented) is documented and documented.__doc__ == "AB"
    assert add_docs("A")(bare).__doc__ == "A"

    divide = safe_execute(np.nan)(lambda: 1 / 0)
    assert math.isnan(divide())
    assert divide.__name__ == "applicator"

    @safe_execute(0)
    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        interrupted()


def test_timestamps_are_local_time(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        assert convert_timestamp_to_datetime(0) == "1970-01-01 00:00:00"
        assert convert_timestamp_to_datetime(1999) == "1970-01-01 00:00:01"
    finally:
        monkeypatch.undo()
        time.tzset()


def test_clear_run_system_tag_edits_the_run():
    class Run:
        class data:
            tags = {"mlflow.runName": "r", "user": "u"}

    run = Run()
    assert clear_mlflow_run_system_tag(run) == {"user": "u"}
    assert run.data.tags == {"user": "u"}
    with pytest.raises(KeyError):
        clear_mlflow_run_system_tag(run)


def test_numpy_encoder():
    def f():
        pass

    payload = {
        "i": np.int64(3),
        "f": np.float32(0.5),
        "a": np.array([[1, 2], [3, 4]]),
        "fn": f,
        "b": np.bool_(True),
    }
    assert json.loads(json.dumps(payload, cls=NumpyEncoder)) == {
        "i": 3,
        "f": 0.5,
        "a": [[1, 2], [3, 4]],
        "fn": "<function f>",
        "b": True,
    }
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=NumpyEncoder)


@pytest.mark.parametrize("free, trimmed", [(None, True), (0, False), (KEPT_FREE_BYTES - 1, False),
                                           (KEPT_FREE_BYTES, True)])
def test_freed_memory_goes_back_when_the_allocator_holds_enough_of_it(monkeypatch, free, trimmed):
    # A small run's few free pages stay for the next run; many go back, as do any the C library
    # cannot count.
    from vantor.utils import helper

    calls = []
    monkeypatch.setattr(helper, "_malloc_trim", lambda: calls.append)
    monkeypatch.setattr(helper, "_malloc_free_bytes", lambda: free)
    release_free_memory()
    assert calls == ([0] if trimmed else [])


def test_the_allocator_counts_its_free_bytes_on_glibc():
    from vantor.utils import helper

    if helper._malloc_trim() is None:
        pytest.skip("no glibc")
    free = helper._malloc_free_bytes()
    assert free is None or (isinstance(free, int) and free >= 0)
