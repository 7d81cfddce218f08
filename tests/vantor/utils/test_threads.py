import os

import pytest

from vantor.utils.threads import thread_count


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"VANTOR_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, 3),
        ({"OMP_NUM_THREADS": "5"}, 5),
        # unusable values fall through to the next rule
        ({"VANTOR_NUM_THREADS": "0", "OMP_NUM_THREADS": "two"}, 2),
        ({"VANTOR_NUM_THREADS": "-4"}, 2),
        ({}, 2),
    ],
)
def test_thread_setting_then_affinity(env, expected, monkeypatch):
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    # Two processors allowed on a machine of many: the affinity counts, not the machine.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 7}, raising=False)
    assert thread_count() == expected
