import logging
import math
import os

import numpy as np
import pytest

from vantor.models.gaminet.interaction_screening import _native
from vantor.models.gaminet.interaction_screening._compressed_dataset import bin_native
from vantor.models.gaminet.interaction_screening._native import Booster, InteractionDetector, Native

LOGGER = "vantor.models.gaminet.interaction_screening._native"


@pytest.fixture(scope="module")
def native():
    return Native.get_native_singleton()


@pytest.fixture(scope="module")
def column():
    values = np.random.default_rng(0).normal(size=400)
    values[[3, 7]] = np.nan
    return values


def _dataset(n_classes, X, y, cuts=None, weights=None):
    """A compressed data set of continuous features, each cut at ``cuts`` (default: the quartiles)."""
    cuts = np.quantile(X, [0.25, 0.5, 0.75]) if cuts is None else cuts
    names = [f"x{k}" for k in range(X.shape[1])]
    return bin_native(n_classes, range(X.shape[1]), [cuts] * X.shape[1], X, y, weights, names,
                      ["continuous"] * X.shape[1])


class _Counting:
    """Delegates to the loaded library, counting the calls of one function."""

    def __init__(self, library, name):
        self._library = library
        self._name = name
        self.calls = 0

    def __getattr__(self, name):
        function = getattr(self._library, name)
        if name != self._name:
            return function

        def counted(*args):
            self.calls += 1
            return function(*args)

        return counted


# --- loading ------------------------------------------------------------------------------------


def test_the_library_is_loaded_once_per_process(native):
    assert isinstance(native, Native) and Native.get_native_singleton(is_debug=True) is native
    assert native.is_debug is False
    assert native._unsafe.CutQuantile.restype is not None  # declared


@pytest.fixture
def platform_of(monkeypatch):
    def set_platform(system, machine, bits=64, system_hit=None):
        monkeypatch.setattr(_native.platform, "system", lambda: system)
        monkeypatch.setattr(_native.platform, "machine", lambda: machine)
        monkeypatch.setattr(_native, "_pointer_bits", lambda: bits)
        monkeypatch.setattr(_native, "_find_system_library", lambda name: system_hit)

    return set_platform


@pytest.mark.parametrize(
    "system, machine, debug, file_name",
    [
        ("Linux", "x86_64", True, "libebm_linux_x64_debug.so"),
        ("Linux", "x86_64", False, "libebm_linux_x64.so"),
        ("Darwin", "arm64", False, "libebm_mac_arm.dylib"),
        ("Darwin", "x86_64", False, "libebm_mac_x64.dylib"),
        ("Windows", "AMD64", False, "libebm_win_x64.dll"),
    ],
)
def test_library_file_by_platform(platform_of, system, machine, debug, file_name):
    platform_of(system, machine)
    path = Native._get_ebm_lib_path(debug)
    assert path.endswith(os.sep + "lib" + os.sep + file_name) and os.path.isfile(path)


def test_packaged_library_beside_the_module_comes_first(platform_of, monkeypatch, tmp_path):
    platform_of("Linux", "x86_64")
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "libebm_linux_x64.so").write_bytes(b"")
    monkeypatch.setattr(_native, "__file__", str(tmp_path / "_native.py"))
    assert Native._get_ebm_lib_path() == str(tmp_path / "lib" / "libebm_linux_x64.so")
    monkeypatch.setattr(_native, "_installed_distribution_file", lambda name: None)
    with pytest.raises(ImportError, match=r"install interpret-core>=0\.4\.1,<0\.5 or >=0\.7,<0\.8 \(the 'extras' extra"):
        Native._get_ebm_lib_path(debug=True)


@pytest.mark.parametrize("exported, interface", [(("GetOutputTypeStr", "DetermineLinkFunction"), "0.4"),
                                                 (("DetermineTask", "GetTaskStr"), "0.7"), (("CutQuantile",), None)])
def test_the_interface_bound_is_the_one_the_library_exports(exported, interface):
    library = type("Library", (), dict.fromkeys(exported))()
    if interface is not None:
        assert _native._interface_of(library) == interface
    else:
        with pytest.raises(ImportError, match="neither C interface vantor binds: install interpret-core"):
            _native._interface_of(library)


def test_an_installed_release_whose_interface_is_not_bound_is_named(monkeypatch, error_records):
    monkeypatch.setattr(_native.importlib.metadata, "distribution",
                        lambda name: type("Distribution", (), {"version": "0.6.3"})())
    with pytest.raises(ImportError, match=r"^interpret-core 0\.6\.3 is installed, whose native library vantor does "
                                          r"not bind: install interpret-core>=0\.4\.1,<0\.5 or >=0\.7,<0\.8"):
        _native._installed_distribution_file("libebm_linux_x64.so")


def test_system_wide_library_wins_without_a_word(platform_of, error_records):
    error_records.set_level(logging.INFO, logger=LOGGER)
    platform_of("Windows", "AMD64", bits=32, system_hit="C:/ebm/libebm.dll")
    assert Native._get_ebm_lib_path(True) == "C:/ebm/libebm.dll"
    assert error_records.records == []


@pytest.mark.parametrize(
    "system, machine, bits, message",
    [
        ("Linux", "aarch64", 64, "System Linux, platform aarch64, bitsize 64 not supported for EBM"),
        ("Windows", "AMD64", 32, "System Windows, platform AMD64, bitsize 32 not supported for EBM"),
        ("FreeBSD", "amd64", 64, "System FreeBSD, platform amd64, bitsize 64 not supported for EBM"),
    ],
)
def test_unsupported_platforms_are_refused(platform_of, system, machine, bits, message, error_records):
    platform_of(system, machine, bits)
    with pytest.raises(Exception) as info:
        Native._get_ebm_lib_path()
    assert type(info.value) is Exception and str(info.value) == message
    assert error_records.records[-1].getMessage() == message


def test_a_failed_first_load_leaves_no_object(platform_of, monkeypatch):
    monkeypatch.setattr(Native, "_native", None)
    platform_of("Linux", "aarch64")
    with pytest.raises(Exception, match="not supported for EBM"):
        Native.get_native_singleton()
    assert Native._native is None


# --- conventions --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "array, dtype, ndim, message",
    [
        (None, np.float64, 1, "array cannot be None"),
        ([1.0], np.float64, 1, "array should be an ndarray"),
        (np.zeros(2, dtype=np.float32), np.float64, 1, "array should be an ndarray of type <class 'numpy.float64'>"),
        (np.zeros(2, dtype=np.int32), np.int64, 1, "array should be an ndarray of type <class 'numpy.int64'>"),
        (np.zeros(4)[::2], np.float64, 1, "array should be a contiguous ndarray"),
        (np.zeros((2, 2)), np.float64, 1, "array should have 1 dimensions"),
        (np.zeros(2), np.float64, 2, "array should have 2 dimensions"),
    ],
)
def test_make_pointer_refuses_arrays_the_engine_cannot_read(array, dtype, ndim, message):
    with pytest.raises(ValueError) as info:
        Native._make_pointer(array, dtype, ndim)
    assert str(info.value) == message


def test_make_pointer_gives_the_first_element_address():
    values = np.zeros(3)
    assert Native._make_pointer(values, np.float64) == values.ctypes.data
    assert Native._make_pointer(np.empty(0, dtype=np.int64), np.int64) is not None
    assert Native._make_pointer(None, np.float64, is_null_allowed=True) is None


@pytest.mark.parametrize(
    "code, message",
    [
        (-1, "Out of memory in CalcInteractionStrength"),
        (-10, "Objective constructor exception in CalcInteractionStrength"),
        (-11, "Objective parameter unknown"),
        (-21, "Illegal value in y for the objective"),
        (-7, "Unrecognized native return code -7 in CalcInteractionStrength"),
        (5, "Unrecognized native return code 5 in CalcInteractionStrength"),
        (-22, "Unrecognized native return code -22 in CalcInteractionStrength"),
    ],
)
def test_native_codes_become_exceptions(code, message):
    error = Native._get_native_exception(code, "CalcInteractionStrength")
    assert type(error) is Exception and str(error) == message


@pytest.mark.parametrize("n_classes, n_scores", [(-1, 1), (0, 0), (1, 0), (2, 1), (3, 3), (10, 10)])
def test_scores_per_sample(n_classes, n_scores):
    assert Native.get_count_scores_c(n_classes) == n_scores


def test_log_forwarding(native, error_records):
    with pytest.raises(KeyError):
        native.set_logging("debug")
    try:
        native.set_logging(logging.DEBUG)
        callback = native._log_callback_func
        assert callback is not None
        native.set_logging("NOTSET")
        assert native._log_callback_func is callback
        error_records.clear()  # the library's own notes on the level change
        error_records.set_level(logging.WARNING, logger=LOGGER)
        # The library calls back with a trace level; the module logger stays at WARNING.
        for trace_level, text in ((1, b"bad"), (2, b"odd"), (3, b"info"), (4, b"chatter"), (9, b"other")):
            callback(trace_level, text)
        callback(1, "caf\u00e9".encode())  # not ASCII: dropped
        assert [(r.levelname, r.getMessage()) for r in error_records.records if r.name == LOGGER] == [
            ("ERROR", "bad"),
            ("WARNING", "odd"),
        ]
    finally:
        native.set_logging("NOTSET")


def test_clean_float_returns_a_double(native):
    assert native.clean_float(1.5) == 1.5
    assert isinstance(native.clean_float(2), float)


# --- data sets ----------------------------------------------------------------------------------


def test_data_set_pieces_measure_what_they_fill(native):
    bins = np.array([1, 2, 0, 3], dtype=np.int64)
    weights = np.array([1.0, 2.0, 1.0, 1.0])
    targets = np.array([0, 1, 1, 0], dtype=np.int64)
    sizes = [
        native.measure_dataset_header(1, 1, 1),
        native.measure_feature(5, True, False, False, bins),
        native.measure_weight(weights),
        native.measure_classification_target(2, targets),
    ]
    dataset = np.empty(sum(sizes), dtype=np.ubyte)
    native.fill_dataset_header(1, 1, 1, dataset)
    native.fill_feature(5, True, False, False, bins, dataset)
    native.fill_weight(weights, dataset)
    native.fill_classification_target(2, targets, dataset)
    native.check_dataset(dataset)
    assert native.extract_dataset_header(dataset) == (4, 1, 1, 1)
    assert native.extract_bin_counts(dataset, 1).tolist() == [5]
    assert native.extract_target_classes(dataset, 1).tolist() == [2]
    assert native.measure_regression_target(np.zeros(4)) > 0


@pytest.mark.parametrize(
    "call",
    [
        lambda n: n.measure_feature(3, False, False, False, np.array([1, 2], dtype=np.int32)),
        lambda n: n.measure_feature(3, False, False, False, np.array([1.0, 2.0])),
        lambda n: n.measure_feature(3, False, False, False, np.array([[1, 2]], dtype=np.int64)),
        lambda n: n.measure_classification_target(2, np.array([0.0, 1.0])),
        lambda n: n.measure_regression_target(np.array([0, 1], dtype=np.int64)),
    ],
)
def test_data_set_arrays_of_the_wrong_kind_never_reach_the_engine(native, call):
    with pytest.raises(ValueError, match="^array should"):
        call(native)


def test_engine_codes_of_data_set_operations_name_the_function(native):
    with pytest.raises(Exception, match="in FillDataSetHeader$"):
        native.fill_dataset_header(1, 0, 1, np.empty(1, dtype=np.ubyte))


# --- random numbers -----------------------------------------------------------------------------


def test_random_number_states(native, error_records):
    assert native.create_rng(None) is None and native.copy_rng(None) is None and native.branch_rng(None) is None
    size = native._unsafe.MeasureRNG()
    for seed in (2147483647, -2147483648):
        assert native.create_rng(seed).shape == (size,)
    message = 'random_state of "2147483648" must be cleaned to be a 32-bit signed integer before calling create_rng'
    with pytest.raises(Exception) as info:
        native.create_rng(2147483648)
    assert str(info.value) == message and error_records.records[-1].getMessage() == message
    rng = native.create_rng(7)
    copy = native.copy_rng(rng)
    assert copy is not rng and np.array_equal(copy, rng)
    assert native.generate_seed(native.create_rng(7)) == native.generate_seed(copy)
    assert native.branch_rng(rng).shape == (size,)


def test_drawing_from_random_states(native):
    rng = native.create_rng(3)
    assert native.generate_gaussian_random(rng, 2.0, 5).shape == (5,)
    assert native.generate_gaussian_random(None, 1.0, 3).dtype == np.float64
    bag = native.sample_without_replacement(rng, 3, 2)
    assert sorted(bag.tolist()) == [-1, -1, 1, 1, 1]
    assert native.sample_without_replacement(None, 0, 0).shape == (0,)
    targets = np.array([0, 1, 0, 1, 0, 1], dtype=np.int64)
    assert native.sample_without_replacement_stratified(rng, 2, 4, 2, targets).shape == (6,)
    with pytest.raises(ValueError, match=r"^count_training_samples \+ count_validation_samples should be equal"):
        native.sample_without_replacement_stratified(rng, 2, 4, 1, targets)


@pytest.mark.parametrize("state", [np.zeros(3, dtype=np.ubyte), np.zeros(4096, dtype=np.ubyte)])
def test_states_of_another_size_are_refused(native, state):
    with pytest.raises(ValueError, match="bytes, but has"):
        native.generate_seed(state)
    with pytest.raises(ValueError, match="bytes, but has"):
        native.copy_rng(state)


# --- cuts and discretisation --------------------------------------------------------------------


def test_quantile_cuts_and_discretisation(native, column):
    cuts = native.cut_quantile(column, 1, 0, 29)
    assert 0 < len(cuts) <= 29 and np.all(np.diff(cuts) > 0)
    assert len(native.cut_quantile(column, 1, 1, 29)) <= 29
    probe = np.array([np.nan, cuts[0] - 1.0, cuts[-1] + 1.0, (cuts[0] + cuts[1]) / 2])
    assert native.discretize(probe, cuts).tolist() == [0, 1, len(cuts) + 1, 2]
    assert native.cut_quantile(column, 1, 0, 0).shape == (0,)
    bins = native.discretize(column, cuts)
    assert bins.dtype == np.int64 and bins[3] == 0 and bins.min() == 0 and bins.max() == len(cuts) + 1


def test_uniform_winsorized_and_histogram_cuts(native, column):
    assert len(native.cut_uniform(column, 5)) <= 5
    assert 0 < len(native.cut_winsorized(column, 7)) <= 7
    count = native.get_histogram_cut_count(column)
    assert count > 0 and len(native.cut_uniform(column, count)) <= count
    low, high = native.suggest_graph_bounds(np.array([-1.0, 2.0]))
    assert low <= -1.0 and high >= 2.0
    assert all(isinstance(bound, float) for bound in native.suggest_graph_bounds([]))


@pytest.mark.parametrize("cut", [lambda n, c: n.cut_uniform(c, -1), lambda n, c: n.cut_quantile(c, 1, 0, -1),
                                 lambda n, c: n.cut_winsorized(c, -1)])
def test_negative_cut_counts_are_refused(native, column, cut):
    with pytest.raises(Exception) as info:
        cut(native, column)
    assert str(info.value) == "max_cuts can't be negative: -1."


def test_cuts_need_contiguous_float_columns(native, column):
    with pytest.raises(ValueError, match="^array should be a contiguous ndarray$"):
        native.cut_quantile(column[::2], 1, 0, 5)
    with pytest.raises(ValueError, match="^array should be an ndarray of type"):
        native.discretize(column, np.zeros(1, dtype=np.float32))


# --- links and output types ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "objective, link, output_type",
    [("rmse", "identity", "regression"), ("log_loss", "logit", "classification")],
)
def test_links_of_objectives(native, objective, link, output_type):
    found, param = native.determine_link(False, objective)
    assert found == link and math.isnan(param)
    assert native.get_output_type(found) == output_type


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda n: n.determine_link(False, "   "), "objective must be specified"),
        (lambda n: n.determine_link(False, None), "objective must be specified"),
        (lambda n: n.get_output_type(" "), "link must be set to a value"),
        (lambda n: n.get_output_type("no_such_link"), "unrecognized link function type: no_such_link"),
    ],
)
def test_link_refusals(native, call, message, error_records):
    with pytest.raises(Exception) as info:
        call(native)
    assert type(info.value) is Exception and str(info.value) == message
    assert error_records.records[-1].getMessage() == message


def test_an_empty_objective_reaches_the_engine(native):
    with pytest.raises(Exception, match="^Unrecognized objective type$"):
        native.determine_link(False, "")


# --- interaction detector -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(200, 3))
    return X, np.digitize(X[:, 0] * X[:, 1], [-0.3, 0.3]).astype(np.int64)


@pytest.mark.parametrize(
    "bag, scores, message",
    [
        (np.ones(199, dtype=np.int8), None, "bag should be len(n_samples)"),
        (None, np.zeros((200, 2)), "init_scores should have 3 scores"),
        (None, np.zeros((150, 3)), "init_scores should have the same length as the number of non-zero bag entries"),
    ],
)
def test_detector_checks_bag_and_initial_scores(data, bag, scores, message):
    X, y = data
    dataset = _dataset(3, X, y)
    with pytest.raises(ValueError) as info:
        InteractionDetector(dataset, bag, scores, False, "log_loss", None).__enter__()
    assert str(info.value) == message


def test_detector_measures_and_frees_once(native, data, monkeypatch):
    X, y = data
    dataset = _dataset(3, X, y)
    bag = np.ones(200, dtype=np.int8)
    bag[:50] = 0
    with InteractionDetector(dataset, bag, np.zeros((150, 3)), False, "log_loss", None) as detector:
        strong = detector.calc_interaction_strength((1, 0), Native.InteractionFlags_Pure, 1048576, 2)
        weak = detector.calc_interaction_strength([1, 2], Native.InteractionFlags_Pure, 1048576, 2)
        assert strong > weak >= 0.0
        counting = _Counting(native._unsafe, "FreeInteractionDetector")
        monkeypatch.setattr(native, "_unsafe", counting)
    detector.close()
    assert counting.calls == 1 and detector._interaction_handle is None
    InteractionDetector(dataset, None, None, False, "log_loss", None).close()  # never entered
    assert counting.calls == 1


def test_detector_refuses_a_blank_objective_before_reading_the_data_set(error_records):
    with pytest.raises(Exception) as info:
        InteractionDetector(None, None, None, False, "  ", None).__enter__()
    assert type(info.value) is Exception and str(info.value) == "objective must be specified"


def test_an_error_in_the_scope_still_frees_the_detector(data):
    X, y = data
    detector = InteractionDetector(_dataset(3, X, y), None, None, False, "log_loss", None)
    with pytest.raises(Exception, match="in CalcInteractionStrength$"):
        with detector:
            detector.calc_interaction_strength((0, 9), Native.InteractionFlags_Pure, 1048576, 2)
    assert detector._interaction_handle is None


# --- booster ------------------------------------------------------------------------------------


def test_booster_applies_one_generated_update(native, data):
    X, _ = data
    y = X[:, 0] + X[:, 1] * X[:, 2]
    dataset = _dataset(-1, X, y, cuts=np.quantile(X, np.linspace(0.1, 0.9, 9)))
    bag = np.ones(200, dtype=np.int8)
    bag[::4] = -1
    booster = Booster(dataset, bag, None, [(0,), (1, 2)], 0, native.create_rng(1), False, "rmse", None)
    with booster:
        assert booster._term_shapes == [(12,), (12, 12)]
        gain = booster.generate_term_update(None, 1, Native.BoostFlags_Default, 0.1, 2, 3)
        assert math.isfinite(gain) and gain > 0
        assert booster.get_term_update().shape == (12, 12)
        assert [len(splits) <= 11 for splits in booster.get_term_update_splits()] == [True, True]
        metric = booster.apply_term_update()
        assert math.isfinite(metric)
        with pytest.raises(RuntimeError, match=r"^invalid internal self\._term_idx$"):
            booster.get_term_update()
        assert booster.get_current_model()[1].shape == (12, 12)
        with pytest.raises(ValueError, match="^incorrect tensor shape in call to set_term_update$"):
            booster.set_term_update(1, np.zeros(12))
        booster.set_term_update(0, np.zeros(12))
        assert booster._term_idx == 0 and booster.apply_term_update() == pytest.approx(metric)
    booster.close()
    assert booster._booster_handle is None


def test_booster_without_scores_for_one_class(native, data):
    X, _ = data
    dataset = _dataset(1, X, np.zeros(200, dtype=np.int64))
    with pytest.raises(ValueError, match="^init_scores should have 0 scores$"):
        Booster(dataset, None, np.zeros(200), [(0,)], 0, None, False, "log_loss", None).__enter__()
    with Booster(dataset, None, None, [(0,), (1, 2)], 0, None, False, "log_loss", None) as booster:
        assert booster._term_shapes is None and booster.get_best_model() == [None, None]
        booster.set_term_update(1, None)
        assert booster.get_term_update() is None
        assert [splits.shape for splits in booster.get_term_update_splits()] == [(0,), (0,)]
        with pytest.raises(ValueError, match="^a tensor with 1 class or less"):
            booster.set_term_update(0, np.zeros(6))
