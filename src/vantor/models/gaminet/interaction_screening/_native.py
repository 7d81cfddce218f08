"""Binding of the native engine libebm, which does the numerical work of interaction screening.

The library is loaded once per process into one :class:`Native` object. Arrays go to it by the
address of their first element, after their element type, contiguity and number of dimensions
have been verified; they are never copied or converted. A non-zero return code becomes an
exception naming the native function.

Loading the library runs its native code: it is looked for by the system's library lookup
("libebm.so" and the like), then in the folder ``lib`` beside this module, then where an
installed interpret-core distribution keeps it (``interpret/lib`` in 0.4, ``interpret/root/bld/lib``
from 0.5 on).

Two C interfaces of the library are bound, told apart by the functions it exports: that of the
0.4 releases, and that of 0.7 (renamed and widened functions: `GetOutputTypeStr` is gone, the
detector takes an intercept, acceleration flags and regularisation, and a link needs the class
count). The calls of this module take the same arguments on both, and the 0.7 interface is
called with the settings that make it compute as 0.4 did (`_ACCELERATION_AS_0_4` and those
beside it): a pair's strength is the same on either release, to the last bits for regression
objectives and to 1e-4 relative for log loss, whose approximate exponential changed.
"""

import ctypes as ct
import ctypes.util
import importlib.metadata
import logging
import os
import platform
import threading
from contextlib import AbstractContextManager

import numpy as np

_log = logging.getLogger(__name__)
_log.setLevel(logging.WARNING)

_REQUIREMENT = "interpret-core>=0.4.1,<0.5 or >=0.7,<0.8"
# The installed releases whose library interface is bound here.
_BOUND_LINES = ("0.4", "0.7")
# Where a distribution keeps the library, by release line: 0.4, then 0.5 on.
_DISTRIBUTION_FOLDERS = (("interpret", "lib"), ("interpret", "root", "bld", "lib"))

_SYSTEM_NAMES = {"Windows": "libebm.dll", "Linux": "libebm.so", "Darwin": "libebm.dylib"}
_PACKAGED_NAMES = (
    ("Linux", "x86_64", 64, "libebm_linux_x64{0}.so"),
    ("Windows", "AMD64", 64, "libebm_win_x64{0}.dll"),
    ("Darwin", "x86_64", 64, "libebm_mac_x64{0}.dylib"),
    ("Darwin", "arm64", 64, "libebm_mac_arm{0}.dylib"),
)

_ERROR_MESSAGES = {
    -1: "Out of memory in {}",
    -2: "Unexpected internal error in {}",
    -3: "Illegal native parameter value in {}",
    -4: "User native parameter value error in {}",
    -5: "Thread start failed in {}",
    -10: "Objective constructor exception in {}",
    -11: "Objective parameter unknown",
    -12: "Objective parameter value malformed",
    -13: "Objective parameter value out of range",
    -14: "Objective parameter mismatch",
    -15: "Unrecognized objective type",
    -16: "Illegal objective registration name",
    -17: "Illegal objective parameter name",
    -18: "Duplicate objective parameter name",
    -19: "Differential Privacy not supported by the objective",
    -20: "Differential Privacy not supported by an objective parameter value",
    -21: "Illegal value in y for the objective",
}

_singleton_lock = threading.Lock()


def _find_system_library(file_name):
    """The system-wide lookup of a library by file name; None when it finds nothing."""
    if file_name == "libebm.so":
        # The lookup takes the library's name without its "lib" prefix and ".so" suffix here.
        return ctypes.util.find_library("ebm")
    return ctypes.util.find_library(file_name)


def _pointer_bits():
    return ct.sizeof(ct.c_void_p) * 8


def _installed_distribution_file(file_name):
    """The library file shipped in an installed interpret-core distribution, or None."""
    try:
        distribution = importlib.metadata.distribution("interpret-core")
    except importlib.metadata.PackageNotFoundError:
        return None
    line = ".".join(distribution.version.split(".")[:2])
    if line not in _BOUND_LINES:
        return _refuse(
            ImportError,
            f"interpret-core {distribution.version} is installed, whose native library vantor does not bind: "
            f"install {_REQUIREMENT} (the 'extras' extra of vantor)",
        )
    for folder in _DISTRIBUTION_FOLDERS:
        path = distribution.locate_file(os.path.join(*folder, file_name))
        if os.path.isfile(path):
            return str(path)
    return None


def _is_blank(text):
    return text is None or (len(text) > 0 and text.isspace())


def _array(array, dtype):
    """An array as the engine takes it: its length, then its address."""
    return len(array), Native._make_pointer(array, dtype)


def _buffer(dataset):
    """A byte buffer as the engine takes it: its size in bytes, then its address."""
    return dataset.nbytes, Native._make_pointer(dataset, np.ubyte)


def _flags(*flags):
    """Booleans as the engine takes them: the integers 0 and 1."""
    return [int(bool(flag)) for flag in flags]


def _refuse(kind, message):
    _log.error(message)
    raise kind(message)


_I32, _I64, _F64, _P, _TEXT = ct.c_int32, ct.c_int64, ct.c_double, ct.c_void_p, ct.c_char_p
_PI32, _PI64, _PF64, _PP = ct.POINTER(_I32), ct.POINTER(_I64), ct.POINTER(_F64), ct.POINTER(_P)


class Native:
    """The process-wide binding of libebm; obtain it with :meth:`get_native_singleton`."""

    _native = None

    _LogCallbackType = ct.CFUNCTYPE(None, ct.c_int32, ct.c_char_p)

    BoostFlags_Default = 0
    BoostFlags_DisableNewtonGain = 1
    BoostFlags_DisableNewtonUpdate = 2
    BoostFlags_GradientSums = 4
    BoostFlags_RandomSplits = 8

    InteractionFlags_Default = 0
    InteractionFlags_Pure = 1

    # The 0.7 interface's values of the boost flags above (the interaction flags kept theirs).
    _TERM_BOOST_FLAGS = {BoostFlags_DisableNewtonGain: 0x2, BoostFlags_DisableNewtonUpdate: 0x10,
                         BoostFlags_GradientSums: 0x20, BoostFlags_RandomSplits: 0x40}
    # The tasks the 0.7 interface gives an objective (DetermineTask), as output types.
    _TASKS = {-3: "ranking", -2: "regression", 0: "classification", 1: "classification", 2: "classification",
              3: "classification"}

    _Trace_Off = 0
    _Trace_Error = 1
    _Trace_Warning = 2
    _Trace_Info = 3
    _Trace_Verbose = 4

    @staticmethod
    def get_native_singleton(is_debug=False):
        """Return the process-wide binding, loading the library on first use."""
        native = Native._native
        if native is not None:
            return native
        with _singleton_lock:
            if Native._native is None:
                _log.info("EBM lib loading.")
                native = Native()
                native._initialize(is_debug)
                Native._native = native
            return Native._native

    @staticmethod
    def _get_ebm_lib_path(debug=False):
        """The path of the library file to load."""
        system = platform.system()
        if system in _SYSTEM_NAMES:
            found = _find_system_library(_SYSTEM_NAMES[system])
            if found:
                return found
        bits = _pointer_bits()
        package_folder = os.path.dirname(os.path.abspath(__file__)) + os.sep
        suffix = "_debug" if debug else ""
        _log.info("Loading native on {0} | debug = {1}".format(system, debug))
        machine = platform.machine()
        for row_system, row_machine, row_bits, pattern in _PACKAGED_NAMES:
            if (system, machine, bits) == (row_system, row_machine, row_bits):
                file_name = pattern.format(suffix)
                break
        else:
            return _refuse(
                Exception, "System {0}, platform {1}, bitsize {2} not supported for EBM".format(system, machine, bits)
            )
        path = package_folder + "lib" + os.sep + file_name
        if os.path.isfile(path):
            return path
        installed = _installed_distribution_file(file_name)
        if installed is not None:
            return installed
        return _refuse(
            ImportError,
            f"The native library {file_name} was found neither in {package_folder}lib nor in an installed "
            f"interpret-core: install {_REQUIREMENT} (the 'extras' extra of vantor)",
        )

    def _initialize(self, is_debug):
        self.is_debug = is_debug
        self._log_callback_func = None
        self._unsafe = ct.cdll.LoadLibrary(Native._get_ebm_lib_path(debug=is_debug))
        self.interface = _interface_of(self._unsafe)
        # The output type of each link the 0.7 interface gave an objective (it maps objectives,
        # not links, to tasks).
        self._link_tasks = {}
        for name, argtypes, restype in _declarations(self.interface):
            function = getattr(self._unsafe, name)
            function.argtypes = argtypes
            function.restype = restype

    @staticmethod
    def _make_pointer(array, dtype, ndim=1, is_null_allowed=False):
        """The address of an array's first element, after checking it; None for a null address."""
        if array is None:
            if not is_null_allowed:
                raise ValueError("array cannot be None")
            return None
        if not isinstance(array, np.ndarray):
            raise ValueError("array should be an ndarray")
        if array.dtype.type is not dtype:
            raise ValueError(f"array should be an ndarray of type {dtype}")
        if not array.flags.c_contiguous:
            raise ValueError("array should be a contiguous ndarray")
        if array.ndim != ndim:
            raise ValueError(f"array should have {ndim} dimensions")
        return array.ctypes.data

    @staticmethod
    def _get_native_exception(error_code, native_function):
        """The exception (to raise) for a native return code."""
        message = _ERROR_MESSAGES.get(error_code)
        if message is None:
            return Exception(f"Unrecognized native return code {error_code} in {native_function}")
        return Exception(message.format(native_function))

    @staticmethod
    def get_count_scores_c(n_classes):
        """Scores per sample for a class count: 1 for regression (negative) and two classes."""
        if n_classes < 0 or n_classes == 2:
            return 1
        if n_classes > 2:
            return n_classes
        return 0

    def set_logging(self, level=None):
        """Forward the library's messages to this module's logger, at the given level."""
        if level is None:
            level = logging.getLogger("interpret").getEffectiveLevel()
        trace_level = _TRACE_LEVELS[level]
        if self._log_callback_func is None and trace_level != Native._Trace_Off:

            def native_log(trace_level, message):
                try:
                    text = message.decode("ascii")
                    log_level = _LOG_LEVELS.get(trace_level)
                    if log_level is not None:
                        _log.log(log_level, text)
                except Exception:  # noqa: BLE001 - an exception must never reach the library
                    pass

            self._log_callback_func = Native._LogCallbackType(native_log)
            self._unsafe.SetLogCallback(self._log_callback_func)
        self._unsafe.SetTraceLevel(trace_level)

    def clean_float(self, val):
        """The value as the library cleans it."""
        values = np.array([val], dtype=np.float64)
        self._unsafe.CleanFloats(1, Native._make_pointer(values, np.float64))
        return float(values[0])

    # --- results ------------------------------------------------------------------------------

    @staticmethod
    def _check(code, name):
        if code != 0:
            raise Native._get_native_exception(code, name)

    @staticmethod
    def _size(n_bytes, name):
        if n_bytes < 0:
            raise Native._get_native_exception(n_bytes, name)
        return n_bytes

    # --- compressed data set ------------------------------------------------------------------

    def _call(self, name, *args):
        Native._check(getattr(self._unsafe, name)(*args), name)

    def _measure(self, name, *args):
        return Native._size(getattr(self._unsafe, name)(*args), name)

    def measure_dataset_header(self, n_features, n_weights, n_targets):
        return self._measure("MeasureDataSetHeader", n_features, n_weights, n_targets)

    def measure_feature(self, n_bins, is_missing, is_unknown, is_nominal, bin_indexes):
        flags = _flags(is_missing, is_unknown, is_nominal)
        return self._measure("MeasureFeature", n_bins, *flags, *_array(bin_indexes, np.int64))

    def measure_weight(self, weights):
        return self._measure("MeasureWeight", *_array(weights, np.float64))

    def measure_classification_target(self, n_classes, targets):
        return self._measure("MeasureClassificationTarget", n_classes, *_array(targets, np.int64))

    def measure_regression_target(self, targets):
        return self._measure("MeasureRegressionTarget", *_array(targets, np.float64))

    def fill_dataset_header(self, n_features, n_weights, n_targets, dataset):
        self._call("FillDataSetHeader", n_features, n_weights, n_targets, *_buffer(dataset))

    def fill_feature(self, n_bins, is_missing, is_unknown, is_nominal, bin_indexes, dataset):
        flags = _flags(is_missing, is_unknown, is_nominal)
        self._call("FillFeature", n_bins, *flags, *_array(bin_indexes, np.int64), *_buffer(dataset))

    def fill_weight(self, weights, dataset):
        self._call("FillWeight", *_array(weights, np.float64), *_buffer(dataset))

    def fill_classification_target(self, n_classes, targets, dataset):
        self._call("FillClassificationTarget", n_classes, *_array(targets, np.int64), *_buffer(dataset))

    def fill_regression_target(self, targets, dataset):
        self._call("FillRegressionTarget", *_array(targets, np.float64), *_buffer(dataset))

    def check_dataset(self, dataset):
        self._call("CheckDataSet", *_buffer(dataset))

    def extract_dataset_header(self, dataset):
        """(n_samples, n_features, n_weights, n_targets) of a filled data set."""
        cells = [_I64(-1) for _ in range(4)]
        code = self._unsafe.ExtractDataSetHeader(Native._make_pointer(dataset, np.ubyte), *map(ct.byref, cells))
        Native._check(code, "ExtractDataSetHeader")
        return tuple(cell.value for cell in cells)

    def _extract_counts(self, function_name, dataset, count):
        # Left uninitialised: the engine writes every entry.
        counts = np.empty(count, dtype=np.int64)
        self._call(function_name, Native._make_pointer(dataset, np.ubyte), count, Native._make_pointer(counts, np.int64))
        return counts

    def extract_bin_counts(self, dataset, n_features):
        """The number of bins of each feature, in feature order."""
        return self._extract_counts("ExtractBinCounts", dataset, n_features)

    def extract_target_classes(self, dataset, n_targets):
        """The number of classes of each target (negative for regression)."""
        return self._extract_counts("ExtractTargetClasses", dataset, n_targets)

    # --- random numbers and sampling ------------------------------------------------------------

    def _new_rng(self):
        return np.empty(self._unsafe.MeasureRNG(), dtype=np.ubyte)

    def _rng_pointer(self, rng):
        # The engine reads MeasureRNG() bytes from a state: a shorter or longer buffer is refused.
        if rng is not None and isinstance(rng, np.ndarray) and rng.nbytes != self._unsafe.MeasureRNG():
            raise ValueError(
                f"rng should be a random-number state of {self._unsafe.MeasureRNG()} bytes, but has {rng.nbytes}"
            )
        return Native._make_pointer(rng, np.ubyte, is_null_allowed=True)

    def create_rng(self, random_state):
        """A new random-number state seeded from a signed 32-bit seed; None for no seed."""
        if random_state is None:
            return None
        if random_state < -2147483648 or random_state > 2147483647:
            _refuse(
                Exception,
                f'random_state of "{random_state}" must be cleaned to be a 32-bit signed integer before calling '
                "create_rng",
            )
        rng = self._new_rng()
        self._unsafe.InitRNG(random_state, Native._make_pointer(rng, np.ubyte))
        return rng

    def _derived_rng(self, rng, function_name):
        if rng is None:
            return None
        source = self._rng_pointer(rng)
        derived = self._new_rng()
        getattr(self._unsafe, function_name)(source, Native._make_pointer(derived, np.ubyte))
        return derived

    def copy_rng(self, rng):
        """A new state equal to ``rng`` (None for None)."""
        return self._derived_rng(rng, "CopyRNG")

    def branch_rng(self, rng):
        """A new state that the engine derives from ``rng`` (None for None)."""
        return self._derived_rng(rng, "BranchRNG")

    def generate_seed(self, rng):
        seed = _I32(0)
        Native._check(self._unsafe.GenerateSeed(self._rng_pointer(rng), ct.byref(seed)), "GenerateSeed")
        return seed.value

    def generate_gaussian_random(self, rng, stddev, count):
        random_numbers = np.empty(count, dtype=np.float64)
        code = self._unsafe.GenerateGaussianRandom(
            self._rng_pointer(rng), stddev, count, Native._make_pointer(random_numbers, np.float64)
        )
        Native._check(code, "GenerateGaussianRandom")
        return random_numbers

    def sample_without_replacement(self, rng, count_training_samples, count_validation_samples):
        bag = np.empty(count_training_samples + count_validation_samples, dtype=np.int8)
        code = self._unsafe.SampleWithoutReplacement(
            self._rng_pointer(rng), count_training_samples, count_validation_samples, Native._make_pointer(bag, np.int8)
        )
        Native._check(code, "SampleWithoutReplacement")
        return bag

    def sample_without_replacement_stratified(
        self, rng, n_classes, count_training_samples, count_validation_samples, targets
    ):
        count_samples = count_training_samples + count_validation_samples
        if len(targets) != count_samples:
            raise ValueError("count_training_samples + count_validation_samples should be equal to len(targets)")
        bag = np.empty(count_samples, dtype=np.int8)
        code = self._unsafe.SampleWithoutReplacementStratified(
            self._rng_pointer(rng),
            n_classes,
            count_training_samples,
            count_validation_samples,
            Native._make_pointer(targets, np.int64),
            Native._make_pointer(bag, np.int8),
        )
        Native._check(code, "SampleWithoutReplacementStratified")
        return bag

    # --- cuts and discretisation ----------------------------------------------------------------

    def get_histogram_cut_count(self, X_col):
        return self._unsafe.GetHistogramCutCount(len(X_col), Native._make_pointer(X_col, np.float64))

    @staticmethod
    def _cut_buffer(max_cuts):
        if max_cuts < 0:
            raise Exception(f"max_cuts can't be negative: {max_cuts}.")
        return np.empty(max_cuts, dtype=np.float64)

    def cut_uniform(self, X_col, max_cuts):
        cuts = Native._cut_buffer(max_cuts)
        count_cuts = self._unsafe.CutUniform(
            len(X_col), Native._make_pointer(X_col, np.float64), max_cuts, Native._make_pointer(cuts, np.float64)
        )
        return cuts[:count_cuts]

    def cut_quantile(self, X_col, min_samples_bin, is_rounded, max_cuts):
        cuts = Native._cut_buffer(max_cuts)
        count_cuts = _I64(max_cuts)
        code = self._unsafe.CutQuantile(
            len(X_col),
            Native._make_pointer(X_col, np.float64),
            min_samples_bin,
            int(is_rounded),
            ct.byref(count_cuts),
            Native._make_pointer(cuts, np.float64),
        )
        Native._check(code, "CutQuantile")
        return cuts[: count_cuts.value]

    def cut_winsorized(self, X_col, max_cuts):
        cuts = Native._cut_buffer(max_cuts)
        count_cuts = _I64(max_cuts)
        code = self._unsafe.CutWinsorized(
            len(X_col), Native._make_pointer(X_col, np.float64), ct.byref(count_cuts), Native._make_pointer(cuts, np.float64)
        )
        Native._check(code, "CutWinsorized")
        return cuts[: count_cuts.value]

    def suggest_graph_bounds(self, cuts, min_feature_val=np.nan, max_feature_val=np.nan):
        low_graph_bound = _F64(np.nan)
        high_graph_bound = _F64(np.nan)
        n_cuts = len(cuts)
        lowest = cuts[0] if n_cuts > 0 else np.nan
        highest = cuts[-1] if n_cuts > 0 else np.nan
        code = self._unsafe.SuggestGraphBounds(
            n_cuts, lowest, highest, min_feature_val, max_feature_val, ct.byref(low_graph_bound), ct.byref(high_graph_bound)
        )
        Native._check(code, "SuggestGraphBounds")
        return low_graph_bound.value, high_graph_bound.value

    def discretize(self, X_col, cuts):
        """Bin index of every value: 0 for NaN, 1 below the first cut, len(cuts) + 1 above the last."""
        bin_indexes = np.empty(len(X_col), dtype=np.int64)
        code = self._unsafe.Discretize(
            len(X_col),
            Native._make_pointer(X_col, np.float64),
            len(cuts),
            Native._make_pointer(cuts, np.float64),
            Native._make_pointer(bin_indexes, np.int64),
        )
        Native._check(code, "Discretize")
        return bin_indexes

    # --- link and output type -------------------------------------------------------------------

    def determine_link(self, is_private, objective):
        """(link name, link parameter) that the engine gives an objective."""
        if _is_blank(objective):
            _refuse(Exception, "objective must be specified")
        link = _I32(0)
        link_param = _F64(np.nan)
        if self.interface == "0.4":
            code = self._unsafe.DetermineLinkFunction(
                int(bool(is_private)), objective.encode("ascii"), ct.byref(link), ct.byref(link_param)
            )
            task = None
        else:
            task = _I64(-1)
            Native._check(self._unsafe.DetermineTask(objective.encode("ascii"), ct.byref(task)), "DetermineTask")
            task = task.value
            # A classification objective's link for two classes: 0.4's link, which covers more.
            n_classes = 2 if task >= 0 else task
            objective_code, is_hessian = _I32(0), _I32(-1)
            code = self._unsafe.DetermineLinkFunction(
                int(bool(is_private)), objective.encode("ascii"), n_classes, ct.byref(objective_code),
                ct.byref(is_hessian), ct.byref(link), ct.byref(link_param)
            )
        Native._check(code, "DetermineLinkFunction")
        name = self._unsafe.GetLinkFunctionStr(link.value)
        if not name:
            _refuse(Exception, "internal error in call to DetermineLinkFunction")
        name = name.decode("ascii")
        if task is not None:
            self._link_tasks[name] = Native._TASKS.get(task, "unknown")
        return name, link_param.value

    def get_output_type(self, link):
        """"classification", "regression" or another output type that the engine gives a link."""
        if _is_blank(link):
            _refuse(Exception, "link must be set to a value")
        if self.interface == "0.4":
            output_type = self._unsafe.GetOutputTypeStr(link.encode("ascii"))
            output_type = output_type.decode("ascii") if output_type else None
        else:
            output_type = self._link_tasks.get(link)
        if not output_type:
            _refuse(Exception, f"unrecognized link function type: {link}")
        return output_type


_TRACE_LEVELS = {}
for _level, _trace in (
    (logging.DEBUG, Native._Trace_Verbose),
    (logging.INFO, Native._Trace_Info),
    (logging.WARNING, Native._Trace_Warning),
    (logging.ERROR, Native._Trace_Error),
    (logging.CRITICAL, Native._Trace_Error),
    (logging.NOTSET, Native._Trace_Off),
):
    _TRACE_LEVELS[_level] = _TRACE_LEVELS[logging.getLevelName(_level)] = _trace

_LOG_LEVELS = {
    Native._Trace_Error: logging.ERROR,
    Native._Trace_Warning: logging.WARNING,
    Native._Trace_Info: logging.INFO,
    Native._Trace_Verbose: logging.DEBUG,
}


def _interface_of(library):
    """The C interface a loaded library has: "0.4", or "0.7" (which has no GetOutputTypeStr)."""
    if hasattr(library, "GetOutputTypeStr"):
        return "0.4"
    if hasattr(library, "DetermineTask"):
        return "0.7"
    return _refuse(ImportError, f"The native library libebm loaded has neither C interface vantor binds: "
                                f"install {_REQUIREMENT} (the 'extras' extra of vantor)")


# Declarations that differ between the two interfaces.
_DECLARATIONS_04 = (
    ("DetermineLinkFunction", [_I32, _TEXT, _PI32, _PF64], _I32),
    ("GetOutputTypeStr", [_TEXT], _TEXT),
    ("CreateBooster", [_P, _P, _P, _P, _I64, _P, _P, _I64, _I32, _TEXT, _P, _PP], _I32),
    ("GenerateTermUpdate", [_P, _P, _I64, _I32, _F64, _I64, _P, _PF64], _I32),
    ("CreateInteractionDetector", [_P, _P, _P, _I32, _TEXT, _P, _PP], _I32),
    ("CalcInteractionStrength", [_P, _I64, _P, _I32, _I64, _I64, _PF64], _I32),
)
_DECLARATIONS_07 = (
    ("DetermineTask", [_TEXT, _PI64], _I32),
    # flags, objective, class count; objective, is-hessian, link and its parameter out
    ("DetermineLinkFunction", [_I32, _TEXT, _I64, _PI32, _PI32, _PI32, _PF64], _I32),
    # rng, data set, intercept, bag, scores, terms (count, dimensions, features), inner bags,
    # flags, acceleration, objective, experimental parameters, handle out
    ("CreateBooster", [_P, _P, _P, _P, _P, _I64, _P, _P, _I64, _I32, _I32, _TEXT, _P, _PP], _I32),
    # rng, booster, term, flags, learning rate, fewest samples a leaf, least hessian, L1, L2,
    # largest step, four categorical settings, leaves a dimension, monotone constraints, gain out
    ("GenerateTermUpdate", [_P, _P, _I64, _I32, _F64, _I64, _F64, _F64, _F64, _F64, _I64, _F64, _I64, _F64, _P, _P,
                            _PF64], _I32),
    # data set, intercept, bag, scores, flags, acceleration, objective, experimental, handle out
    ("CreateInteractionDetector", [_P, _P, _P, _P, _I32, _I32, _TEXT, _P, _PP], _I32),
    # handle, dimensions, features, flags, largest cardinality, fewest samples a leaf, least
    # hessian, L1, L2, largest step, strength out
    ("CalcInteractionStrength", [_P, _I64, _P, _I32, _I64, _I64, _F64, _F64, _F64, _F64, _PF64], _I32),
)
# What the 0.7 interface is called with so that it computes as 0.4 did: the SIMD paths the
# processor has and the approximate exponential and logarithm (0.4's only ones: flag 0x2 of a
# detector's or a booster's creation), a pair's gain from its gradients alone (0.4's: flag 0x2
# of a strength, which turns off the Newton step 0.7 takes by default), no least hessian, no
# regularisation and no bound on a step; and categories every one taken, none smoothed.
_ACCELERATION_AS_0_4 = -1  # every acceleration flag
_APPROXIMATE_AS_0_4 = 0x2
_GAIN_AS_0_4 = 0x2
_NO_REGULARISATION = (0.0, 0.0, 0.0, 0.0)  # least hessian, L1, L2, largest step
_CATEGORIES_AS_0_4 = (0, 0.0, 2**62, 1.0)  # fewest samples, smoothing, most a split, share taken


def _declarations(interface="0.4"):
    """Name, argument types and result type of every native function of the interface."""
    differing = _DECLARATIONS_04 if interface == "0.4" else _DECLARATIONS_07
    return differing + (
        ("SetLogCallback", [Native._LogCallbackType], None),
        ("SetTraceLevel", [_I32], None),
        ("CleanFloats", [_I64, _P], None),
        ("MeasureRNG", [], _I64),
        ("InitRNG", [_I32, _P], None),
        ("CopyRNG", [_P, _P], None),
        ("BranchRNG", [_P, _P], None),
        ("GenerateSeed", [_P, _PI32], _I32),
        ("GenerateGaussianRandom", [_P, _F64, _I64, _P], _I32),
        ("GetHistogramCutCount", [_I64, _P], _I64),
        ("CutUniform", [_I64, _P, _I64, _P], _I64),
        ("CutQuantile", [_I64, _P, _I64, _I32, _PI64, _P], _I32),
        ("CutWinsorized", [_I64, _P, _PI64, _P], _I32),
        ("SuggestGraphBounds", [_I64, _F64, _F64, _F64, _F64, _PF64, _PF64], _I32),
        ("Discretize", [_I64, _P, _I64, _P, _P], _I32),
        ("MeasureDataSetHeader", [_I64, _I64, _I64], _I64),
        ("MeasureFeature", [_I64, _I32, _I32, _I32, _I64, _P], _I64),
        ("MeasureWeight", [_I64, _P], _I64),
        ("MeasureClassificationTarget", [_I64, _I64, _P], _I64),
        ("MeasureRegressionTarget", [_I64, _P], _I64),
        ("FillDataSetHeader", [_I64, _I64, _I64, _I64, _P], _I32),
        ("FillFeature", [_I64, _I32, _I32, _I32, _I64, _P, _I64, _P], _I32),
        ("FillWeight", [_I64, _P, _I64, _P], _I32),
        ("FillClassificationTarget", [_I64, _I64, _P, _I64, _P], _I32),
        ("FillRegressionTarget", [_I64, _P, _I64, _P], _I32),
        ("CheckDataSet", [_I64, _P], _I32),
        ("ExtractDataSetHeader", [_P, _PI64, _PI64, _PI64, _PI64], _I32),
        ("ExtractBinCounts", [_P, _I64, _P], _I32),
        ("ExtractTargetClasses", [_P, _I64, _P], _I32),
        ("SampleWithoutReplacement", [_P, _I64, _I64, _P], _I32),
        ("SampleWithoutReplacementStratified", [_P, _I64, _I64, _I64, _P, _P], _I32),
        ("GetLinkFunctionStr", [_I32], _TEXT),
        ("FreeBooster", [_P], None),
        ("GetTermUpdateSplits", [_P, _I64, _PI64, _P], _I32),
        ("GetTermUpdate", [_P, _P], _I32),
        ("SetTermUpdate", [_P, _I64, _P], _I32),
        ("ApplyTermUpdate", [_P, _PF64], _I32),
        ("GetBestTermScores", [_P, _I64, _P], _I32),
        ("GetCurrentTermScores", [_P, _I64, _P], _I32),
        ("FreeInteractionDetector", [_P], None),
    )


def _count_scores(native, dataset):
    """Header, class counts and scores per sample of a data set, after checking its layout."""
    n_samples, n_features, n_weights, n_targets = native.extract_dataset_header(dataset)
    if n_weights not in (0, 1):
        raise ValueError("n_weights must be 0 or 1")
    if n_targets != 1:
        raise ValueError("n_targets must be 1")
    class_counts = native.extract_target_classes(dataset, n_targets)
    n_class_scores = sum(Native.get_count_scores_c(n_classes) for n_classes in class_counts)
    return n_samples, n_features, n_class_scores


def _check_bag_and_scores(bag, init_scores, n_samples, n_class_scores):
    n_bagged_samples = n_samples
    if bag is not None:
        if bag.shape[0] != n_samples:
            raise ValueError("bag should be len(n_samples)")
        n_bagged_samples = int(np.count_nonzero(bag))
    if init_scores is not None:
        if init_scores.shape[0] != n_bagged_samples:
            raise ValueError("init_scores should have the same length as the number of non-zero bag entries")
        if n_class_scores != 1 and (init_scores.ndim < 2 or init_scores.shape[1] != n_class_scores):
            raise ValueError(f"init_scores should have {n_class_scores} scores")


class _ScopedHandle(AbstractContextManager):
    """A native object created on entering the scope and freed on leaving it (or on ``close``)."""

    _handle_name = ""
    _free_function = ""
    _close_messages = ("", "")

    def _open(self, start_message):
        """Check the objective and the data set; returns the binding and the data set's counts."""
        _log.info(start_message)
        if _is_blank(self.objective):
            _refuse(Exception, "objective must be specified")
        native = Native.get_native_singleton()
        return (native, *_count_scores(native, self.dataset))

    def _create(self, native, function_name, n_class_scores, before=(), between=()):
        """Create the native object; the arguments around the data set differ by object."""
        handle = _P(None)
        # The 0.7 interface takes an intercept after the data set (none: the scores hold it) and
        # the acceleration after the flags.
        later = native.interface != "0.4"
        code = getattr(native._unsafe, function_name)(
            *before,
            Native._make_pointer(self.dataset, np.ubyte),
            *((None,) if later else ()),
            Native._make_pointer(self.bag, np.int8, 1, True),
            Native._make_pointer(self.init_scores, np.float64, 2 if n_class_scores > 1 else 1, True),
            *between,
            int(bool(self.is_private)) | (_APPROXIMATE_AS_0_4 if later else 0),
            *((_ACCELERATION_AS_0_4,) if later else ()),
            self.objective.encode("ascii"),
            Native._make_pointer(self.experimental_params, np.float64, 1, True),
            ct.byref(handle),
        )
        Native._check(code, function_name)
        setattr(self, self._handle_name, handle.value)

    def __exit__(self, *args):
        self.close()

    def close(self):
        """Free the native object, if one is held (safe to call again)."""
        _log.info(self._close_messages[0])
        handle = getattr(self, self._handle_name, None)
        if handle:
            native = Native.get_native_singleton()
            # Cleared before freeing, so that a second close frees nothing.
            setattr(self, self._handle_name, None)
            getattr(native._unsafe, self._free_function)(handle)
        _log.info(self._close_messages[1])


class InteractionDetector(_ScopedHandle):
    """Scoped native interaction detector over a compressed data set.

    Parameters
    ----------
    dataset : ndarray of uint8
        The compressed data set.
    bag : ndarray of int8 or None
        Per sample: 1 training, -1 validation, 0 not included.
    init_scores : ndarray of float64 or None
        Predictions of a prior predictor that the strengths build on: one per sample for
        regression, one logit for two classes, one logit per class for more classes.
    is_private : bool
    objective : str
    experimental_params : ndarray of float64 or None
        Data that can be handed to the native layer for debugging.
    """

    def __init__(self, dataset, bag, init_scores, is_private, objective, experimental_params):
        self.dataset = dataset
        self.bag = bag
        self.init_scores = init_scores
        self.is_private = is_private
        self.objective = objective
        self.experimental_params = experimental_params

    _handle_name = "_interaction_handle"
    _free_function = "FreeInteractionDetector"
    _close_messages = ("Deallocation interaction start", "Deallocation interaction end")

    def __enter__(self):
        native, n_samples, _, n_class_scores = self._open("Allocation interaction start")
        _check_bag_and_scores(self.bag, self.init_scores, n_samples, n_class_scores)
        self._create(native, "CreateInteractionDetector", n_class_scores)
        _log.info("Allocation interaction end")
        return self

    def calc_interaction_strength(self, feature_idxs, interaction_flags, max_cardinality, min_samples_leaf):
        """Provides a strength measurement of a feature interaction. Higher is better."""
        _log.info("Fast interaction strength start")
        native = Native.get_native_singleton()
        features = np.array(feature_idxs, dtype=np.int64).reshape(-1)
        strength = _F64(0.0)
        if native.interface != "0.4":
            interaction_flags |= _GAIN_AS_0_4
        code = native._unsafe.CalcInteractionStrength(
            self._interaction_handle,
            len(features),
            Native._make_pointer(features, np.int64),
            interaction_flags,
            max_cardinality,
            min_samples_leaf,
            *(() if native.interface == "0.4" else _NO_REGULARISATION),
            ct.byref(strength),
        )
        Native._check(code, "CalcInteractionStrength")
        _log.info("Fast interaction strength end")
        return strength.value


class Booster(_ScopedHandle):
    """Scoped native booster of an additive model of terms over a compressed data set.

    Parameters
    ----------
    dataset : ndarray of uint8
        The compressed data set.
    bag : ndarray of int8 or None
        Per sample: 1 training, -1 validation, 0 not included.
    init_scores : ndarray of float64 or None
        Scores of a prior model, one row per included sample.
    term_features : sequence of sequences of int
        The feature indexes of every term.
    n_inner_bags : int
    rng : ndarray of uint8 or None
        Random-number state for creating the booster.
    is_private : bool
    objective : str
    experimental_params : ndarray of float64 or None
    """

    def __init__(self, dataset, bag, init_scores, term_features, n_inner_bags, rng, is_private, objective,
                 experimental_params):
        self.dataset = dataset
        self.bag = bag
        self.init_scores = init_scores
        self.term_features = term_features
        self.n_inner_bags = n_inner_bags
        self.rng = rng
        self.is_private = is_private
        self.objective = objective
        self.experimental_params = experimental_params
        self._term_idx = -1

    _handle_name = "_booster_handle"
    _free_function = "FreeBooster"
    _close_messages = ("Deallocation boosting start", "Deallocation boosting end")

    def __enter__(self):
        native, n_samples, n_features, n_class_scores = self._open("Booster allocation start")
        dimension_counts = np.array([len(term) for term in self.term_features], dtype=np.int64)
        feature_indexes = np.array(
            [feature_idx for term in self.term_features for feature_idx in term], dtype=np.int64
        )
        self._term_shapes = None
        if n_class_scores > 0:
            bin_counts = native.extract_bin_counts(self.dataset, n_features)
            class_axis = (n_class_scores,) if n_class_scores > 1 else ()
            self._term_shapes = [
                tuple(int(bin_counts[feature_idx]) for feature_idx in term) + class_axis for term in self.term_features
            ]
        _check_bag_and_scores(self.bag, self.init_scores, n_samples, n_class_scores)
        terms = (len(dimension_counts), Native._make_pointer(dimension_counts, np.int64),
                 Native._make_pointer(feature_indexes, np.int64), self.n_inner_bags)
        self._create(native, "CreateBooster", n_class_scores, before=(native._rng_pointer(self.rng),), between=terms)
        _log.info("Booster allocation end")
        return self

    def generate_term_update(self, rng, term_idx, boost_flags, learning_rate, min_samples_leaf, max_leaves):
        """Grow the update of one term; returns its gain."""
        self._term_idx = -1
        native = Native.get_native_singleton()
        gain = _F64(0.0)
        max_leaves_array = np.full(len(self.term_features[term_idx]), max_leaves, dtype=np.int64)
        if native.interface == "0.4":
            settings, after = (), ()
        else:
            boost_flags = sum(value for flag, value in Native._TERM_BOOST_FLAGS.items() if boost_flags & flag)
            settings, after = _NO_REGULARISATION + _CATEGORIES_AS_0_4, (None,)  # no monotone constraints
        code = native._unsafe.GenerateTermUpdate(
            native._rng_pointer(rng),
            self._booster_handle,
            term_idx,
            boost_flags,
            learning_rate,
            min_samples_leaf,
            *settings,
            Native._make_pointer(max_leaves_array, np.int64),
            *after,
            ct.byref(gain),
        )
        Native._check(code, "GenerateTermUpdate")
        self._term_idx = term_idx
        return gain.value

    def apply_term_update(self):
        """Apply the pending update; returns the validation metric after it."""
        self._term_idx = -1
        native = Native.get_native_singleton()
        metric = _F64(np.inf)
        Native._check(native._unsafe.ApplyTermUpdate(self._booster_handle, ct.byref(metric)), "ApplyTermUpdate")
        return metric.value

    def _pending_term(self):
        if self._term_idx < 0:
            raise RuntimeError("invalid internal self._term_idx")
        return self._term_idx

    def get_term_update_splits(self):
        """Split positions of the pending update, one array per feature of its term."""
        term_idx = self._pending_term()
        return [self._get_term_update_splits_dimension(d) for d in range(len(self.term_features[term_idx]))]

    def _get_term_update_splits_dimension(self, dimension_index):
        if self._term_shapes is None:
            return np.empty(0, dtype=np.int64)
        capacity = self._term_shapes[self._term_idx][dimension_index] - 1
        splits = np.empty(capacity, dtype=np.int64)
        count = _I64(capacity)
        native = Native.get_native_singleton()
        code = native._unsafe.GetTermUpdateSplits(
            self._booster_handle, dimension_index, ct.byref(count), Native._make_pointer(splits, np.int64)
        )
        Native._check(code, "GetTermUpdateSplits")
        return splits[: count.value]

    def _read_tensor(self, function_name, shape, *leading):
        tensor = np.empty(shape, dtype=np.float64)
        native = Native.get_native_singleton()
        code = getattr(native._unsafe, function_name)(
            self._booster_handle, *leading, Native._make_pointer(tensor, np.float64, len(shape))
        )
        Native._check(code, function_name)
        return tensor

    def get_term_update(self):
        """The pending update's score tensor (None when the target gives no scores)."""
        term_idx = self._pending_term()
        if self._term_shapes is None:
            return None
        return self._read_tensor("GetTermUpdate", self._term_shapes[term_idx])

    def set_term_update(self, term_idx, update_scores):
        """Put ``update_scores`` in place of the pending update of term ``term_idx``."""
        self._term_idx = -1
        if self._term_shapes is None:
            if update_scores is None:
                self._term_idx = term_idx
                return
            raise ValueError("a tensor with 1 class or less would be empty since the predictions would always be the same")
        shape = self._term_shapes[term_idx]
        if update_scores is None or update_scores.shape != shape:
            raise ValueError("incorrect tensor shape in call to set_term_update")
        native = Native.get_native_singleton()
        code = native._unsafe.SetTermUpdate(
            self._booster_handle, term_idx, Native._make_pointer(update_scores, np.float64, len(shape))
        )
        Native._check(code, "SetTermUpdate")
        self._term_idx = term_idx

    def _get_best_term_scores(self, term_idx):
        if self._term_shapes is None:
            return None
        return self._read_tensor("GetBestTermScores", self._term_shapes[term_idx], term_idx)

    def _get_current_term_scores(self, term_idx):
        if self._term_shapes is None:
            return None
        return self._read_tensor("GetCurrentTermScores", self._term_shapes[term_idx], term_idx)

    def get_best_model(self):
        """Every term's best score tensor on the validation samples (None entries without scores)."""
        return [self._get_best_term_scores(term_idx) for term_idx in range(len(self.term_features))]

    def get_current_model(self):
        """Every term's current score tensor (None entries without scores)."""
        return [self._get_current_term_scores(term_idx) for term_idx in range(len(self.term_features))]
