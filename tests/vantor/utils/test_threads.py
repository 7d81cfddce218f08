import ast
import json
import os
import re
import subprocess
import sys
import threading
from contextlib import nullcontext
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import sklearn.base
import sklearn.linear_model  # noqa: F401  (its OpenMP pool among those bounded)
from threadpoolctl import threadpool_info, threadpool_limits

from vantor.utils.threads import bounded_threads, model_threads, thread_count

pytestmark = pytest.mark.compiled_kernels

try:
    import torch
except ModuleNotFoundError:
    torch = None
# Only the tests that read or set PyTorch's own thread count, or fit GAMI-Net, need it; the rest run
# without.
needs_torch = pytest.mark.skipif(torch is None, reason="PyTorch is not installed")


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


@pytest.mark.parametrize("n_jobs, expected", [(None, 3), (10, 3), (2, 2), (-1, 3), (0, 3), ("many", 3)])
def test_model_threads_never_exceed_the_setting(n_jobs, expected, monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    assert model_threads(n_jobs) == expected


def _pool_widths():
    return [pool["num_threads"] for pool in threadpool_info()]


def _widths():
    return _pool_widths(), torch.get_num_threads()


@needs_torch
def test_pools_are_bounded_inside_and_given_back_after():
    # numpy and scikit-learn loaded: their BLAS and OpenMP pools are the ones to bound.
    assert threadpool_info()
    before_torch = torch.get_num_threads()
    with threadpool_limits(limits=4):
        torch.set_num_threads(4)
        try:
            with bounded_threads(2) as limit:
                pools, torch_width = _widths()
                assert limit == 2 and max(pools) == 2 and torch_width == 2
                with bounded_threads(3):
                    # A pool already narrower keeps its width.
                    assert max(_widths()[0]) == 2
            pools, torch_width = _widths()
            assert set(pools) == {4} and torch_width == 4
            with pytest.raises(RuntimeError), bounded_threads(1):
                raise RuntimeError("the block fails")
            assert set(_widths()[0]) == {4} and torch.get_num_threads() == 4
        finally:
            torch.set_num_threads(before_torch)


def _regression_set(rows):
    """A regression set of `2 * rows` rows, half of them its test split."""
    from vantor.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=2 * rows), "b": rng.normal(size=2 * rows)})
    frame["y"] = frame["a"] + rng.normal(size=2 * rows)
    ds = LocalDataSet(name="threads")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@needs_torch
def test_a_test_run_bounds_the_pools_of_what_it_calls(monkeypatch):
    from sklearn.linear_model import LinearRegression

    from vantor.models import VtSKLearnRegressor
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    ds = _regression_set(40)
    model = VtSKLearnRegressor(LinearRegression(), name="lr").fit(*ds.get_X_y_data("train")[:2])
    seen = []
    predict = model.predict
    monkeypatch.setattr(model, "predict", lambda X: seen.append(_widths()) or predict(X))
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    with threadpool_limits(limits=2):
        AccuracyTable(dataset=ds, model=model).run()
        assert seen and all(max(pools) == 1 and width == 1 for pools, width in seen)
        assert set(_widths()[0]) == {2}


class _WidthProbe(sklearn.base.RegressorMixin, sklearn.base.BaseEstimator):
    """A scikit-learn regressor recording the pools' widths it runs at; its fit sets torch's
    count itself, as the network families do."""

    def fit(self, X, y):
        self.seen_ = [_widths()]
        torch.set_num_threads(3)
        return self

    def predict(self, X):
        self.seen_.append(_widths())
        return np.zeros(len(X))


@needs_torch
def test_a_models_own_calls_are_bounded_and_leave_the_pools_as_they_were(monkeypatch):
    from vantor.models import VtSKLearnRegressor
    from vantor.utils.threads import SMALL_READ_ROWS

    X = np.random.default_rng(0).normal(size=(SMALL_READ_ROWS, 3))
    model = VtSKLearnRegressor(_WidthProbe())
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    before_torch = torch.get_num_threads()
    with threadpool_limits(limits=2):
        torch.set_num_threads(2)
        try:
            info = threadpool_info()
            model.fit(X, X[:, 0])
            assert threadpool_info() == info and torch.get_num_threads() == 2
            model.predict(X)
            model.predict(X[:5])  # a read of a few rows runs as it is
            assert threadpool_info() == info and torch.get_num_threads() == 2
        finally:
            torch.set_num_threads(before_torch)
    # The fit reads its own predictions (are they finite?) inside its bound.
    fit, fits_check, large, small = model.estimator.seen_
    assert all(max(pools) == 1 and width == 1 for pools, width in (fit, fits_check, large))
    assert set(small[0]) == {2} and small[1] == 2


def _in_a_new_thread(function):
    import threading

    seen = []
    thread = threading.Thread(target=lambda: seen.append(function()))
    thread.start()
    thread.join()
    return seen[0]


def _bounded_block():
    with bounded_threads():
        pass


@needs_torch
def test_threads_started_after_a_bounded_block_get_the_callers_torch_count(monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        # the block in this thread, then in another (a model fitted in a worker thread)
        for run in (_bounded_block, lambda: _in_a_new_thread(_bounded_block)):
            run()
            assert torch.get_num_threads() == 2
            assert _in_a_new_thread(torch.get_num_threads) == 2
    finally:
        torch.set_num_threads(before)


def _openblas_widths():
    return {pool["num_threads"] for pool in threadpool_info() if pool["internal_api"] == "openblas"}


def test_a_block_on_any_thread_bounds_every_pool_and_the_narrowest_block_holds(monkeypatch):
    import threading

    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    entered, leave = threading.Barrier(2), threading.Event()

    def widest_inside(limit):
        with bounded_threads(limit):
            return max(_pool_widths())

    def narrow_block():
        with bounded_threads(2):
            entered.wait()
            leave.wait()

    with threadpool_limits(limits=4):
        _bounded_block()  # the main thread has driven the pools; then a block on another thread
        assert _in_a_new_thread(lambda: widest_inside(2)) == 2
        assert _openblas_widths() <= {4}
        other = threading.Thread(target=narrow_block)
        other.start()
        entered.wait()
        try:
            # OpenBLAS is one pool for the process: the other thread's narrower block holds it.
            with bounded_threads(3):
                assert _openblas_widths() <= {2}
            assert _openblas_widths() <= {2}
        finally:
            leave.set()
            other.join()
        assert _openblas_widths() <= {4}


def test_side_by_side_calls_run_bounded_and_their_first_error_reaches_the_caller(monkeypatch):
    import threading

    from vantor.utils.threads import side_by_side

    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    with threadpool_limits(limits=4):
        # each call's share of the caller's four threads, in the compiled kernels and the pools
        assert side_by_side([lambda: (thread_count(), max(_pool_widths()) <= 2)] * 3, workers=2) == [(2, True)] * 3
    started, release = [], threading.Event()

    def fails(k):
        started.append(k)
        if k == 1:
            raise KeyError("first")
        release.wait(60)
        raise ValueError("later")

    def call(k):
        return lambda: fails(k) if k < 2 else started.append(k)

    with pytest.raises(KeyError, match="first"):
        threading.Timer(0.2, release.set).start()
        side_by_side([call(k) for k in range(6)], workers=2)
    # the call running beside the failure was waited for; none was started after it failed
    assert sorted(started) == [0, 1] and release.is_set()


def test_steps_side_by_side_queue_each_next_step_behind_the_waiting_ones_and_stop_at_a_failure(monkeypatch):
    from concurrent.futures import ThreadPoolExecutor

    from vantor.utils.threads import side_by_side, steps_side_by_side

    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    ran = []

    def step(name, fail=False):
        def run(value=""):
            ran.append((name, thread_count()))
            if fail:
                raise KeyError(name)
            return value + name
        return run

    chains = [[step(f"{c}0"), step(f"{c}1"), step(f"{c}2")] for c in "abc"]
    with ThreadPoolExecutor(1) as pool:  # one thread: the order the steps are taken in is fixed
        # each step's value passed on, the last steps' results in the chains' order
        assert steps_side_by_side(chains, workers=2, pool=pool) == ["a0a1a2", "b0b1b2", "c0c1c2"]
        assert steps_side_by_side([], workers=2, pool=pool) == [] == side_by_side([], workers=2, pool=pool)
        # every first step, then each next one in the order it was queued; each on its share
        assert ran == [(name, 2) for name in ("a0", "b0", "c0", "a1", "b1", "c1", "a2", "b2", "c2")]
        ran.clear()
        assert steps_side_by_side(chains[:2], workers=2, pool=pool, share=3) == ["a0a1a2", "b0b1b2"]
        assert {count for _, count in ran} == {3}
        ran.clear()
        chains[1][1] = step("b1", fail=True)
        with pytest.raises(KeyError, match="b1"):
            steps_side_by_side(chains, workers=2, pool=pool)
        # no step was started once one failed
        assert [name for name, _ in ran] == ["a0", "b0", "c0", "a1", "b1"]
    # one worker and no pool: the chains in turn on the caller's thread
    assert steps_side_by_side(chains[:1], workers=1) == ["a0a1a2"]


def test_steps_side_by_side_queue_every_first_step_before_a_next_one_while_the_caller_is_slow():
    from concurrent.futures import ThreadPoolExecutor

    from vantor.utils.threads import steps_side_by_side

    ran, first_ended = [], threading.Event()

    def step(name):
        def run(value=""):
            ran.append(name)
            if name == "a0":
                first_ended.set()
            return value + name
        return run

    class SlowCaller(ThreadPoolExecutor):
        """A pool whose caller is held after queueing its first call, until that call has ended
        (or half a second has passed): a busy machine's caller descheduled between its submits."""

        def submit(self, fn, *args, **kwargs):
            future = super().submit(fn, *args, **kwargs)
            if threading.current_thread() is threading.main_thread() and args[:2] == (0, 0):
                first_ended.wait(0.5)
            return future

    chains = [[step(f"{c}0"), step(f"{c}1")] for c in "abc"]
    with SlowCaller(1) as pool:
        assert steps_side_by_side(chains, workers=2, pool=pool) == ["a0a1", "b0b1", "c0c1"]
    assert ran == ["a0", "b0", "c0", "a1", "b1", "c1"]


# -- the compiled core ------------------------------------------------------------------------

_ROOT = Path(__file__).resolve().parents[3]
# Kernels whose inputs in the probe are large enough to be split at four threads.
_SPLIT_IN_THE_PROBE = ("leaf_hamming", "kmedoids_fit", "product_variances", "forest_proximity", "local_ridge",
                       "csv_lines", "slice_mean_max", "purify_axis", "glm_split_scan", "gaminet_fit_members")


@pytest.fixture(scope="module")
def kernel_threads():
    probe = Path(__file__).with_name("native_thread_probe.py")
    env = {**os.environ, "VANTOR_NUM_THREADS": "4", "OMP_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, str(probe), "4"], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@needs_torch  # the probe fits GAMI-Net, whose training runs on PyTorch
def test_one_thread_reaches_every_compiled_kernel_the_package_calls(kernel_threads):
    # Inside bounded_threads(1), and for a model at n_jobs=1, no thread of the compiled core
    # works beside the caller, while the same calls at the setting of four do run threads.
    bounded = kernel_threads["bounded"]
    assert set(_SPLIT_IN_THE_PROBE) <= set(bounded)
    assert {name: max(cpu) for name, cpu in bounded.items() if max(cpu) > 1e-3} == {}
    own_kernels = {name: cpu for name, cpu in kernel_threads["one job"].items()
                   if name == "gaminet_fit_members" or name.startswith("GaminetStage")}
    assert "gaminet_fit_members" in own_kernels and "GaminetStage.epoch" in own_kernels
    assert {name: max(cpu) for name, cpu in own_kernels.items() if max(cpu) > 1e-3} == {}
    wide = kernel_threads["wide"]
    assert [name for name in _SPLIT_IN_THE_PROBE if max(wide[name]) <= 1e-3] == []


def _threaded_kernels():
    """{kernel: position of its thread count} for every function of the compiled core that runs
    threads, read from the signatures it documents."""
    from vantor import _native

    kernels = {}
    for name in dir(_native):
        signature = (getattr(getattr(_native, name), "__doc__", None) or "").split("\n")[0]
        if signature.startswith(name + "("):
            params = [part.strip().split(":")[0] for part in signature[len(name) + 1:].split(") ->")[0].split(",")]
            params = [p for p in params if p.isidentifier()]
            for threads in ("n_threads", "threads"):
                if threads in params:
                    kernels[name] = (threads, params.index(threads))
    return kernels


def test_every_call_of_a_threaded_kernel_gives_its_thread_count():
    # A kernel called without one would run at the count the process read once, not at the
    # caller's setting, bound or n_jobs.
    kernels = _threaded_kernels()
    assert {"leaf_hamming", "csv_lines", "gaminet_fit_members"} <= set(kernels)
    missing = []
    for path in sorted((_ROOT / "src" / "vantor").rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)):
                continue
            owner = node.func.value
            owner = owner.func if isinstance(owner, ast.Call) else owner
            if getattr(owner, "id", None) != "_native" or node.func.attr not in kernels:
                continue
            keyword, position = kernels[node.func.attr]
            starred = any(isinstance(arg, ast.Starred) for arg in node.args)
            if not (any(k.arg == keyword for k in node.keywords) or (len(node.args) > position and not starred)):
                missing.append(f"{path.relative_to(_ROOT)}:{node.lineno} {node.func.attr}")
    assert missing == []


def test_the_compiled_core_starts_threads_in_one_place_only():
    # Threads come from the process's pool (threads.hpp): a kernel starting its own would start
    # them at every call.
    sources = sorted((_ROOT / "native" / "src").glob("*.[ch]pp"))
    starting = [path.name for path in sources if path.name != "threads.hpp"
                and re.search(r"std::thread\b(?!::hardware_concurrency)|std::async|pthread_create", path.read_text())]
    assert sources and starting == []


@pytest.mark.parametrize(
    "listing, files, expected",
    [
        # cgroup v2: the tightest quota of the process's folder and those above it, rounded up
        ("0::/job/step\n", {"job/cpu.max": "150000 100000", "job/step/cpu.max": "max 100000"}, 2),
        ("0::/\n", {"cpu.max": "max 100000"}, None),
        # cgroup v1, the quota in microseconds per period; -1 is none
        ("3:cpu,cpuacct:/box\n1:memory:/elsewhere\n", {"cpu,cpuacct/box/cpu.cfs_quota_us": "300000",
                                                        "cpu,cpuacct/box/cpu.cfs_period_us": "100000"}, 3),
        ("3:cpu:/box\n", {"cpu/box/cpu.cfs_quota_us": "-1", "cpu/box/cpu.cfs_period_us": "100000"}, None),
        ("", {}, None),
    ],
)
def test_a_cgroup_cpu_quota_bounds_the_setting(listing, files, expected, tmp_path, monkeypatch):
    from vantor.utils import thread_setting as threads

    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    (tmp_path / "cgroup").write_text(listing)
    monkeypatch.setattr(threads, "_CGROUPS", str(tmp_path / "cgroup"))
    monkeypatch.setattr(threads, "_CGROUP_ROOT", str(tmp_path))
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(8)), raising=False)
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    threads.cpu_quota.cache_clear()
    try:
        assert threads.cpu_quota() == expected
        assert thread_count() == (8 if expected is None else expected)
    finally:
        threads.cpu_quota.cache_clear()


_CORE_DEFAULT = """
import os
import numpy as np
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
from vantor import _native
from vantor.utils.threads import thread_count
leaves = np.arange(256, dtype=np.int64).reshape(64, 4) % 3
before = len(os.listdir("/proc/self/task"))
_native.leaf_hamming(leaves, leaves)  # no count given: the core's own reading of the setting
print(thread_count(), 1 + len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.parametrize("env", [{"VANTOR_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, {"OMP_NUM_THREADS": "3"}, {}])
def test_the_compiled_core_reads_the_setting_by_the_same_rule(env):
    # A kernel given no count runs the setting's threads, read as Python reads it (the
    # affinity of two processors when nothing is set): the pool starts the helpers it needs.
    base = {name: value for name, value in os.environ.items() if name not in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS")}
    done = subprocess.run([sys.executable, "-c", _CORE_DEFAULT], capture_output=True, text=True, env={**base, **env})
    assert done.returncode == 0, done.stderr[-2000:]
    python, core = map(int, done.stdout.split())
    expected = env.get("VANTOR_NUM_THREADS", env.get("OMP_NUM_THREADS", min(2, len(os.sched_getaffinity(0)))))
    assert python == core == int(expected)


@needs_torch
@pytest.mark.parametrize("chosen, spin", [({}, "0"), ({"OMP_WAIT_POLICY": "ACTIVE"}, "30000000000"),
                                          ({"GOMP_SPINCOUNT": "1000"}, "1000")])
def test_openmp_threads_loaded_with_the_toolkit_sleep_unless_the_caller_chose(chosen, spin):
    # PyTorch's OpenMP runtime loads with the toolkit and shows the wait it read.
    base = {name: value for name, value in os.environ.items()
            if name not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")}
    done = subprocess.run([sys.executable, "-c", "import vantor"], capture_output=True, text=True,
                          env={**base, **chosen, "OMP_DISPLAY_ENV": "VERBOSE"})
    assert done.returncode == 0, done.stderr[-2000:]
    assert f"GOMP_SPINCOUNT = '{spin}'" in done.stderr


def test_kernels_called_side_by_side_from_several_threads_share_the_pool_and_agree():
    # One call holds the pool at a time; the others start threads of their own meanwhile.
    from concurrent.futures import ThreadPoolExecutor

    from vantor import _native

    leaves = np.random.default_rng(0).integers(0, 6, size=(600, 40))
    expected = _native.leaf_hamming(leaves, leaves, 1)
    with ThreadPoolExecutor(4) as callers:
        results = list(callers.map(lambda threads: _native.leaf_hamming(leaves, leaves, threads), [3, 2, 3, 4] * 4))
    assert all(np.array_equal(result, expected) for result in results)


@pytest.mark.parametrize("setting", [1, 2, 4])
def test_register_writes_a_frame_inside_the_thread_setting(setting, tmp_path, monkeypatch):
    # The formatting threads (the text pool, then the compiled lines at the same count), the
    # writer and the hasher together never pass the setting.
    from vantor.data import stored_frames

    pools, lines = [], []
    real_pool, real_lines = stored_frames.ThreadPoolExecutor, stored_frames._native.csv_lines

    class Recorded(real_pool):
        def __init__(self, max_workers=None, *args, **kwargs):
            super().__init__(max_workers, *args, **kwargs)
            pools.append(self)

    monkeypatch.setattr(stored_frames, "ThreadPoolExecutor", Recorded)
    monkeypatch.setattr(stored_frames._native, "csv_lines",
                        lambda *args, n_threads: lines.append(n_threads) or real_lines(*args, n_threads=n_threads))
    monkeypatch.setenv("VANTOR_NUM_THREADS", str(setting))
    frame = pd.DataFrame({"x": np.arange(300000.0), "code": ["a", "b", "c"] * 100000})
    stored_frames.write_frame(frame, tmp_path / "frame.csv")
    formatting, *sides = pools
    started_sides = sum(len(side._threads) for side in sides)
    assert len(lines) > 1 and max(lines) == formatting._max_workers
    assert formatting._max_workers + started_sides <= setting
    assert pd.read_csv(tmp_path / "frame.csv").equals(frame)


@pytest.fixture
def four_processors(monkeypatch):
    """Nothing chosen by the caller, four processors allowed (the suite's own setting lifted)."""
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1, 2, 3}, raising=False)
    monkeypatch.setattr("vantor.utils.thread_setting.cpu_quota", lambda: None)


@pytest.mark.parametrize(
    "work, chosen, bound, expected",
    [
        (10, None, None, 1),  # small work: one thread
        (2_500, None, None, 2),
        (10**9, None, None, 4),  # never more than the process gets
        (10**9, None, 3, 3),  # nor than the block's bound
        (2_500, None, 1, 1),
        # a setting the caller chose is the most small work gets, as the one found is
        (10, "3", None, 1),
        (2_500, "3", None, 2),
        (10**9, "3", None, 3),
    ],
)
def test_work_threads_follow_the_work_up_to_what_the_process_gets(work, chosen, bound, expected, four_processors,
                                                                  monkeypatch):
    from vantor.utils.threads import fit_threads, work_threads

    if chosen:
        monkeypatch.setenv("VANTOR_NUM_THREADS", chosen)
    with bounded_threads(bound) if bound else nullcontext():
        assert work_threads(work, 1_000) == expected
        # a wrapper's own fit takes a chosen setting as it is
        assert fit_threads(work, 1_000) == (int(chosen) if chosen and not bound else expected)


def _boosters():
    from vantor.models import VtLGBMRegressor, VtXGBRegressor

    return [(VtXGBRegressor, {"n_estimators": 20, "max_depth": 3}),
            (VtLGBMRegressor, {"n_estimators": 20, "verbose": -1})]


def test_a_boosters_model_is_the_same_on_any_number_of_threads():
    # What lets a fit left without n_jobs take the threads its size is worth: the trees do not
    # depend on the count (should a library's next version break this, the default must change).
    rng = np.random.default_rng(1)
    X = rng.normal(size=(3000, 8))
    y = X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=3000)
    for cls, params in _boosters():
        predictions = [cls(n_jobs=jobs, **params).fit(X, y).predict(X) for jobs in (1, 2, 4)]
        assert all(np.array_equal(predictions[0], other) for other in predictions[1:]), cls.__name__


@pytest.mark.parametrize("rows, given, expected", [(200, None, 1), (10**6, None, 4), (200, 3, 3)])
def test_a_booster_left_without_n_jobs_fits_on_the_threads_its_size_is_worth(rows, given, expected,
                                                                               four_processors, monkeypatch):
    # Each library's fit is replaced by one that records the threads it would run: LightGBM its
    # own n_jobs, XGBoost (without n_jobs) OpenMP's width, four wide as a user's process starts
    # (the suite's is one); neither fits the large X.
    X, y = np.zeros((rows, 4)), np.zeros(rows)
    for cls, params in _boosters():
        model = cls(n_jobs=given, **params)
        seen = []

        def record(self, X, y, **kwargs):
            width = max(pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "openmp")
            seen.append(self.n_jobs or width)
            return self

        monkeypatch.setattr(type(model.estimator), "fit", record)
        with threadpool_limits(limits=4, user_api="openmp"):
            model.fit(X, y)
        assert seen == [expected], cls.__name__
        assert model.get_params()["n_jobs"] == given  # the caller's parameters as they were


@needs_torch
@pytest.mark.parametrize("n_jobs, rows, expected", [(10, 2_000, 1), (10, 10**6, 4), (3, 2_000, 3), (-1, 2_000, 4)])
def test_gaminet_left_at_its_default_n_jobs_takes_the_threads_its_size_is_worth(n_jobs, rows, expected,
                                                                                 four_processors):
    from vantor.models.gaminet.base import gaminet_threads

    assert gaminet_threads(n_jobs, np.broadcast_to(0.0, (rows, 10))) == expected


@pytest.mark.parametrize("rows, library, expected", [(200, True, 1), (10**6, True, 2), (200, False, 4)])
def test_a_wrapped_estimator_takes_the_threads_of_its_size_only_where_its_library_is_known(
        rows, library, expected, four_processors, monkeypatch):
    # scikit-learn's histogram booster is known; a kernel machine's work is not told by the size
    # of X (it grows with the square of the rows).
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.svm import SVR
    from vantor.models import VtSKLearnRegressor

    kind = HistGradientBoostingRegressor if library else SVR
    seen = []
    monkeypatch.setattr(kind, "fit", lambda self, X, y, **kwargs: seen.append(
        max(pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "openmp")))
    with threadpool_limits(limits=4, user_api="openmp"):
        VtSKLearnRegressor(kind()).fit(np.zeros((rows, 4)), np.zeros(rows))
    assert seen == [expected]


# Counts the threads of the process that gain processor time while `call` runs.
_THREAD_COUNTER = """
def ticks():
    spent = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        spent[task] = int(fields[11]) + int(fields[12])
    return spent


def threads_at_work(call):
    before = ticks()
    call()
    return sum(spent > before.get(task, 0) for task, spent in ticks().items())
"""

# Counts the threads at work during each kind of work, in a process on two processors that
# imported xgboost, scikit-learn and torch before the package ("libraries first") or after it.
_THREADS_AT_WORK = """
import os, sys, json
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
if sys.argv[1] == "libraries first":
    import xgboost, sklearn.ensemble, torch
import numpy as np
import vantor
from vantor.models import VtXGBRegressor
from vantor.testsuite.diagnose.reliability import ReliabilityTest
""" + _THREAD_COUNTER + """

rng = np.random.default_rng(0)
X = rng.normal(size=(120_000, 10))
y = X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=len(X))
small = VtXGBRegressor(n_estimators=300, max_depth=6)
seen = {
    "small fit": threads_at_work(lambda: small.fit(X[:3000], y[:3000])),
    "reads of 5,000 rows": threads_at_work(lambda: [small.predict(X[:5000]) for _ in range(40)]),
    "reliability's boosters": threads_at_work(lambda: ReliabilityTest._run_regressor(X[:4000], y[:4000], y[:4000] * 0)),
    "large fit": threads_at_work(lambda: VtXGBRegressor(n_estimators=30, max_depth=6).fit(X, y)),
}
print(json.dumps(seen))
"""


@needs_torch
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
def test_threads_follow_the_same_rules_whatever_was_imported_first():
    env = {name: value for name, value in os.environ.items()
           if name not in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                           "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")}
    seen = {}
    for order in ("libraries first", "package first"):
        done = subprocess.run([sys.executable, "-c", _THREADS_AT_WORK, order], capture_output=True, text=True,
                              env=env, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        seen[order] = json.loads(done.stdout.strip().splitlines()[-1])
    # Small work runs on the calling thread in either order; a large fit takes the threads its
    # size is worth, except beside a runtime loaded first that spins as it waits: one thread.
    small = {"small fit": 1, "reads of 5,000 rows": 1, "reliability's boosters": 1}
    assert seen["package first"] == {**small, "large fit": 2}
    assert seen["libraries first"] == {**small, "large fit": 1}


# The reads of the libraries given their read threads per call (LightGBM, CatBoost; the fused
# kernel's leaf reads of both) on two
# processors, fitted at the setting 2: each read's threads counted at the setting it finds
# then, (setting at the read, rows, inside a one-thread bound).
_LIGHTGBM_READS = """
import os, sys, json, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
os.environ["VANTOR_NUM_THREADS"] = "2"
import numpy as np
from vantor.models import VtCatBoostClassifier, VtCatBoostRegressor, VtLGBMClassifier, VtLGBMRegressor
from vantor.utils.threads import bounded_threads


def spent():
    found = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/schedstat") as handle:
                found[task] = int(handle.read().split()[0])
        except OSError:
            continue
    return found


def threads_at_work(call):
    # (threads that ran 2 ms or more during the call, threads that ran 0.25 ms or more), counted
    # in nanoseconds: the clock ticks missed a second thread's share of a short read on a loaded
    # machine. A read given too many threads shows them at work in the first count; beside a busy
    # load on the same processors, a CatBoost pool thread woke late and ran 1.2-1.4 ms of sixteen
    # reads (the calling thread took the blocks it would have done), which the second count sees.
    # The pause first lets the threads of the read before stop spinning.
    time.sleep(0.05)
    before = spent()
    call()
    ran = [ns - before.get(task, 0) for task, ns in spent().items()]
    return sum(ns >= 2_000_000 for ns in ran), sum(ns >= 250_000 for ns in ran)


rng = np.random.default_rng(0)
X = rng.normal(size=(60_000, 6))
label = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int)
lightgbm, catboost = {"n_estimators": 60, "num_leaves": 63, "verbose": -1}, {"iterations": 200, "verbose": 0}
models = {"LightGBM classifier": VtLGBMClassifier(**lightgbm).fit(X[:4000], label[:4000]),
          "LightGBM regressor": VtLGBMRegressor(**lightgbm).fit(X[:4000], X[:4000, 0]),
          "CatBoost classifier": VtCatBoostClassifier(**catboost).fit(X[:4000], label[:4000]),
          "CatBoost regressor": VtCatBoostRegressor(**catboost).fit(X[:4000], X[:4000, 0])}
# The fused kernel's package needs PyTorch.
if json.loads(sys.argv[2]):
    from vantor.models.fusekernel._impl.backends import CatBoostBackend, LGBMBackend

    models["FuseKernel's LightGBM leaves"] = LGBMBackend(lightgbm).fit(X[:4000], X[:4000, 0])
    models["FuseKernel's CatBoost leaves"] = CatBoostBackend(catboost).fit(X[:4000], X[:4000, 0])
reads = {family: (lambda model, rows: model.predict_proba(rows)) if "classifier" in family
         else (lambda model, rows: model.apply(rows)) if "leaves" in family
         else (lambda model, rows: model.predict(rows)) for family in models}
# A pool's threads may spin a little after their work before they sleep: the fits' are given
# the time of one untimed read of each model, and the reads on one thread come first.
os.environ["VANTOR_NUM_THREADS"] = "1"
for family, model in models.items():
    reads[family](model, X)
seen, results = [], {}
for setting, rows, bounded in json.loads(sys.argv[1]):
    if setting is None:
        os.environ.pop("VANTOR_NUM_THREADS", None)
    else:
        os.environ["VANTOR_NUM_THREADS"] = str(setting)
    for family, model in models.items():
        def call():
            with bounded_threads(1) if bounded else open(os.devnull):
                for _ in range(16):
                    out = reads[family](model, X[:rows])
            results.setdefault((family, rows), []).append(out)
        # A thread starved by a busy machine leaves its share to the calling thread: the most of
        # two reads counts what the read takes (a read taking too many shows it in either).
        counts = [threads_at_work(call) for _ in range(2)]
        seen.append([family, setting, rows, bounded, max(many for many, _ in counts), max(few for _, few in counts)])
same = all(np.array_equal(outs[0], other) for outs in results.values() for other in outs[1:])
print(json.dumps({"seen": seen, "same": same}))
"""

# (setting at the read, rows, inside a one-thread bound, threads expected): one thread per
# 20,000 rows, at most the setting as it stands at the read and the bound around it. The
# wrapped LightGBM models take threads by the read's work, rows times trees times depth: 5,000
# rows of 60 trees of 63 leaves are worth two (the fused kernel's leaves are read by rows).
_BY_WORK = {"LightGBM classifier": 2, "LightGBM regressor": 2}
_LIGHTGBM_READ_CASES = [
    (1, 60_000, False, 1),  # fitted at 2, read at 1
    (2, 5_000, False, _BY_WORK),  # a read of few rows on one thread, but for the work of a forest
    (2, 500, False, 1),  # a read of fewer rows than a thread is worth of that forest too
    (2, 60_000, True, 1),  # inside a bound
    (2, 60_000, False, 2),
    (None, 60_000, False, 2),  # no setting: the processors this process may run on
]


@pytest.fixture(scope="module")
def lightgbm_reads():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors")
    cases = json.dumps([case[:3] for case in _LIGHTGBM_READ_CASES])
    env = {name: value for name, value in os.environ.items()
           if name not in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS")}
    done = subprocess.run([sys.executable, "-c", _LIGHTGBM_READS, cases, json.dumps(torch is not None)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("family", ["LightGBM classifier", "LightGBM regressor", "CatBoost classifier",
                                    "CatBoost regressor", "FuseKernel's LightGBM leaves",
                                    "FuseKernel's CatBoost leaves"])
@pytest.mark.parametrize("setting, rows, bounded, expected", _LIGHTGBM_READ_CASES)
def test_lightgbm_and_catboost_reads_take_the_setting_and_bound_at_the_read(family, setting, rows, bounded, expected,
                                                               lightgbm_reads):
    if family.startswith("FuseKernel") and torch is None:
        pytest.skip("PyTorch is not installed: the fused kernel needs it")
    counted = {(f, s, r, b): threads for f, s, r, b, *threads in lightgbm_reads["seen"]}
    expected = expected.get(family, 1) if isinstance(expected, dict) else expected
    at_work, ran_at_all = counted[(family, setting, rows, bounded)]
    assert at_work <= expected <= ran_at_all, (at_work, ran_at_all)
    assert lightgbm_reads["same"]  # the same predictions on any count


@needs_torch
@pytest.mark.parametrize("rows, inside, expected", [(5_000, True, 1), (50_000, True, 2), (5_000, False, 1),
                                                    (500, True, 1), (500, False, 4)])
def test_a_read_takes_the_threads_its_rows_are_worth_inside_a_test_too(rows, inside, expected, four_processors):
    # The probe records the widest pool and torch's count it predicts at; four processors, the
    # pools four wide as a new process's (a read of a few rows outside any bound runs as it is).
    from vantor.models import VtSKLearnRegressor

    model = VtSKLearnRegressor(_WidthProbe()).fit(np.zeros((10, 2)), np.zeros(10))
    before = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        with threadpool_limits(limits=4), bounded_threads() if inside else nullcontext():
            model.predict(np.zeros((rows, 2)))
    finally:
        torch.set_num_threads(before)
    pools, torch_width = model.estimator.seen_[-1]
    assert max(pools) == torch_width == expected


@needs_torch
@pytest.mark.parametrize("setting, rows, expected", [(None, 5_000, 1), (None, 50_000, 2), ("1", 50_000, 1),
                                                     ("3", 50_000, 2), ("3", 100_000, 3)])
def test_a_permutation_importance_reads_at_its_samples_bound_and_leaves_the_pools_as_they_were(
        setting, rows, expected, four_processors, monkeypatch):
    # Four processors, the pools four wide as a new process's: each read of the sample runs at
    # the threads its rows are worth within the setting, and the pools are as they were after.
    from vantor.models import VtSKLearnRegressor
    from vantor.testsuite.explain.pfi import PFIExplainer

    if setting:
        monkeypatch.setenv("VANTOR_NUM_THREADS", setting)
    ds = _regression_set(rows)
    model = VtSKLearnRegressor(_WidthProbe()).fit(*ds.get_X_y_data("train")[:2])
    before = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        with threadpool_limits(limits=4):
            info = threadpool_info()
            PFIExplainer(ds, model).run(sample_size=None, n_repeats=2)
            assert threadpool_info() == info and torch.get_num_threads() == 4
    finally:
        torch.set_num_threads(before)
    reads = model.estimator.seen_[2:]  # the fit's own and its check's aside
    assert len(reads) == 1 + 2 * 2
    assert all(max(pools) == torch_width == expected for pools, torch_width in reads)


def test_a_permutation_importance_is_the_same_at_every_thread_setting(four_processors, monkeypatch):
    from vantor.models import VtXGBRegressor
    from vantor.testsuite.explain.pfi import PFIExplainer

    ds = _regression_set(50_000)
    model = VtXGBRegressor(n_estimators=20, max_depth=3).fit(*ds.get_X_y_data("train")[:2])
    found = []
    for setting in ("1", "2", "4"):
        monkeypatch.setenv("VANTOR_NUM_THREADS", setting)
        found.append(PFIExplainer(ds, model).run(sample_size=None, n_repeats=2).value["Importance"])
    assert found[0].any() and all(np.array_equal(found[0], other) for other in found[1:])


def _blas_bound_fits():
    """(family, the model, the fit whose threads are counted) of the families whose fits are
    products of BLAS: the linear wrappers and the direct response surfaces' ridge heads."""
    from sklearn.linear_model import LogisticRegression, Ridge
    from vantor.models import (VtDirectRSClassifier, VtDirectRSRegressor, VtElasticNet, VtLogisticRegression,
                               VtSKLearnRegressor, VtXGBClassifier, VtXGBRegressor)
    from vantor.models.directrs.core import DirectRSCore

    X, y = np.random.default_rng(0).normal(size=(50, 4)), np.arange(50) % 2
    return [
        ("logistic regression", lambda: VtLogisticRegression(), LogisticRegression),
        ("elastic net", lambda: VtElasticNet(), sklearn.linear_model.ElasticNet),
        ("wrapped ridge", lambda: VtSKLearnRegressor(Ridge()), Ridge),
        ("DirectRS regressor", lambda: VtDirectRSRegressor(VtXGBRegressor(n_estimators=2).fit(X, y)), DirectRSCore),
        ("DirectRS classifier", lambda: VtDirectRSClassifier(VtXGBClassifier(n_estimators=2).fit(X, y)),
         DirectRSCore),
    ]


@pytest.mark.parametrize("family", [name for name, _, _ in _blas_bound_fits()])
@pytest.mark.parametrize("rows, setting", [(2_000, None), (10**6, None), (10**6, "4")])
def test_a_blas_bound_fit_takes_one_thread_at_any_size(family, rows, setting, four_processors, monkeypatch):
    # Each product of a small fit woke every thread of the BLAS pool, and OpenBLAS splits a sum
    # over the rows by its threads, so a large fit's model moved with their number: one thread,
    # at any size (a million rows of four columns here) and under a chosen setting too.
    if setting is not None:
        monkeypatch.setenv("VANTOR_NUM_THREADS", setting)
    make, fitted = next((make, fitted) for name, make, fitted in _blas_bound_fits() if name == family)
    seen = []

    def record(self, X, y, *args, **kwargs):
        seen.append((thread_count(), max(_openblas_widths() or {1})))
        self.coef_, self.intercept_ = np.zeros(np.shape(X)[1]), np.zeros(1)
        return self

    monkeypatch.setattr(fitted, "fit", record)
    built = []
    if family.startswith("DirectRS"):
        # The ensemble's copy and the reading of its trees come first, on the same threads: a
        # booster left without n_jobs runs them on OpenMP's width.
        from vantor.models.directrs.core import DirectRSCore

        read_trees = DirectRSCore.__init__

        def reading(self, *args, **kwargs):
            built.append((thread_count(), max(_pool_widths())))
            read_trees(self, *args, **kwargs)

        monkeypatch.setattr(DirectRSCore, "__init__", reading)
    X = np.broadcast_to(np.linspace(0, 1, 4), (rows, 4))
    with threadpool_limits(limits=4):
        make().fit(X, np.arange(rows) % 2)
    assert seen == [(1, 1)]
    assert all(threads == widest == 1 for threads, widest in built)
