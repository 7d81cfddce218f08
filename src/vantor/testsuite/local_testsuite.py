"""The test suite: every diagnose, explain, interpret and compare operation over one data set and its
models, and the registry of their results in the tracking store."""

from __future__ import annotations

import copy
import functools
import importlib
import inspect
import json
import os
import re
import shutil
import uuid
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import (
    ComparisonNotEnable,
    EmptyDataset,
    EmptyModel,
    FunctionNotSupported,
    InvalidArgument,
)
from vantor.testsuite.base import refuse_outside_estimators
from vantor.testsuite.compare.base import (
    CompareAccuracyTable,
    CompareFairness,
    CompareReliability,
    CompareResidualCluster,
    CompareResilience,
    CompareRobustness,
    CompareSlicingAccuracy,
    CompareSlicingFairness,
    CompareSlicingOverfit,
    CompareSlicingReliability,
    CompareSlicingRobustness,
    Comparer,
)
from vantor.testsuite.diagnose.base import (
    AccuracyTable,
    Diagnoser,
    FairnessTest,
    MitigateUnFairBinning,
    MitigateUnFairThresholding,
    ReliabilityTest,
    ResidualAnalysis,
    ResidualClusterTest,
    ResidualInterpret,
    ResilienceTest,
    RobustnessTest,
    SlicingAccuracy,
    SlicingFairness,
    SlicingOverfit,
    SlicingReliability,
    SlicingRobustness,
    WeaknessRegion,
)
from vantor.testsuite.explain.base import (
    ALEExplainer,
    Explainer,
    HStatistics,
    LIMEExplainer,
    PDPExplainer,
    PFIExplainer,
    SHAPExplainer,
)
from vantor.testsuite.interpret.base import Interpreter
from vantor.testsuite.interpret.decision_tree import InterpretDecisionTree
from vantor.testsuite.interpret.fanova.base import InterpretFANOVA
from vantor.testsuite.interpret.fanova.global_fi import GlobalFeatureImportance
from vantor.testsuite.interpret.fanova.local_fi import LocalFeatureImportance
from vantor.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance
from vantor.testsuite.interpret.linear_model.base import InterpretLinearModel
from vantor.testsuite.interpret.moe import InterpretMoeFANOVA
from vantor.testsuite.interpret.ombrix.base import InterpretReLUDNN
from vantor.utils.constants import VANTOR_TEST_TAG
from vantor.utils.filed_versions import made_from
from vantor.utils.helper import (NumpyEncoder, add_docs, convert_timestamp_to_datetime, forget_memos,
                                 hash_list_dict)
from vantor.utils.interrupts import all_or_nothing, interrupts_held, stood_words, undo_held, undone_words
from vantor.utils.mlflow import (
    REGISTERING_TAG,
    StoreBinding,
    get_mlflow_config,
    is_inside,
    log_run_file,
    reads_store,
    registering_mark,
    run_files_folder,
    staging_folder,
    store_client,
    writes_store,
)
from vantor.utils.registry import (
    INCOMPLETE_TAG,
    RECORDS_TAG,
    _all_pages,
    check_registry_name,
    check_store_tags,
    is_whole_run,
    list_registered_tests_,
    made_from_tag,
    run_records,
)

if TYPE_CHECKING:
    from vantor.models.base import ModelBase

# Joins the parts of a multi-level column label (and of any tuple key) in a stored record.
KEY_SEPARATOR = "_-_-_"

# Run identifiers of the store are plain letters and digits (hex in practice).
_PLAIN_RUN_ID = re.compile(r"[A-Za-z0-9]+")

# The store's own place for a run's description.
_NOTE_TAG = "mlflow.note.content"


_NAME_GAP_AUTO = '"nameGap": "auto"'
_NAME_GAP_FIXED = '"nameGap": 40'

_REPORT_BUILDERS = {
    "ReportTemplate": ("vantor.dashboard.report_template", "The notebook report"),
    "create_html_reprt": ("vantor.dashboard.utils.report", "The HTML report"),
}


def _report_builder(name):
    """The report class or page builder `name`, imported now; FunctionNotSupported while absent."""
    module_name, what = _REPORT_BUILDERS[name]
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name is None or not module_name.startswith(error.name):
            raise
        module = None
    builder = getattr(module, name, None)
    if builder is None:
        raise FunctionNotSupported(f"{what} ({module_name}.{name}) is not available in this build.")
    return builder


# -- forwarding ---------------------------------------------------------------------------------

def _forwarded(facade, docs, hashable=()):
    """Make the decorated signature an operation of `facade` ("diagnoser", "explainer", ...).

    The operation binds its call (a wrong call is a type error before anything else), runs the
    suite's check, makes the `hashable` arguments hashable, and hands every parameter on by name
    to the facade's method of the same name, returning its result unchanged. Further named
    arguments (a ``**`` parameter) are handed on as further named arguments, in name order.
    """

    def decorator(func):
        signature = inspect.signature(func)
        parameters = list(signature.parameters.values())[1:]
        fixed = [p.name for p in parameters if p.kind != inspect.Parameter.VAR_KEYWORD]
        extra = [p.name for p in parameters if p.kind == inspect.Parameter.VAR_KEYWORD]

        @functools.wraps(func)
        def operation(self, *args, **kwargs):
            bound = signature.bind(self, *args, **kwargs)
            bound.apply_defaults()
            target = self._checked_facade(facade)
            params = {name: bound.arguments[name] for name in fixed}
            for name in hashable:
                params[name] = hash_list_dict(params[name])
            for name in extra:
                options = bound.arguments[name]
                params.update((key, hash_list_dict(options[key])) for key in sorted(options))
            return getattr(target, func.__name__)(**params)

        operation.__doc__ = None
        return add_docs(docs)(operation)

    return decorator


def _diagnose(test, hashable=()):
    return _forwarded("diagnoser", test.run.__doc__, hashable)


def _explain(explainer, hashable=()):
    return _forwarded("explainer", explainer.run.__doc__, hashable)


def _interpret(source, hashable=()):
    return _forwarded("interpreter", source.__doc__, hashable)


def _compare(comparison, hashable=()):
    return _forwarded("comparer", comparison.run.__doc__, hashable)


# -- registered-test records ------------------------------------------------------------------

def _text_key(key):
    if isinstance(key, tuple):
        return KEY_SEPARATOR.join(str(part) for part in key)
    return key


def _split_key(key):
    if isinstance(key, str) and KEY_SEPARATOR in key:
        return tuple(key.split(KEY_SEPARATOR))
    return key


def _text_keys(value):
    """`value` with every tuple key of its mappings written as its joined parts."""
    if isinstance(value, dict):
        return {_text_key(key): _text_keys(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_text_keys(item) for item in value]
    return value


def _column_mapping(frame):
    return {_text_key(label): column for label, column in frame.to_dict().items()}


_LIST_OF_TABLES = "list of tables"


def _frame_list(table):
    """Whether `table` is a list of data frames (one per result of a call that computes several)."""
    return isinstance(table, (list, tuple)) and all(isinstance(frame, pd.DataFrame) for frame in table)


def _flat_table(table):
    if isinstance(table, pd.DataFrame):
        return _column_mapping(table)
    if isinstance(table, dict):
        return {key: _column_mapping(frame) for key, frame in table.items()}
    if _frame_list(table):
        return [_column_mapping(frame) for frame in table]
    return table


def _depth(value):
    if not isinstance(value, dict):
        return 0
    if not value:
        return 1
    return 1 + max(_depth(item) for item in value.values())


def _frame(columns):
    if not columns:
        return pd.DataFrame()
    return pd.DataFrame({_split_key(label): column for label, column in columns.items()})


def _rebuilt_table(stored):
    """The stored column mapping (or mapping or list of them) as a data frame (or mapping or
    list of frames)."""
    if isinstance(stored, list) and all(isinstance(columns, dict) for columns in stored):
        return [_frame(columns) for columns in stored]
    if not isinstance(stored, dict):
        raise ValueError(f"A stored table must be a mapping, not {type(stored).__name__}.")
    if not stored:
        return {}
    depths = {key: _depth(value) for key, value in stored.items()}
    if all(depth != 2 for depth in depths.values()):
        return _frame(stored)
    tables = {}
    for key, value in stored.items():
        if depths[key] != 2 and value != {}:
            raise ValueError(f"The stored table entry {key!r} is neither a table nor an empty table.")
        # A table without columns is stored as an empty mapping.
        tables[key] = _frame(value)
    return tables


def _plain(value):
    """A row or column label as JSON holds it: NumPy scalars as plain values, tuples as lists."""
    if isinstance(value, tuple):
        return [_plain(part) for part in value]
    if isinstance(value, np.generic):
        return value.item()
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    return str(value)


def _frame_types(frame):
    """What the column mapping of a frame loses: its row and column labels with their types,
    the index names and every column's dtype."""
    return {
        "index": [_plain(label) for label in frame.index],
        "index_dtype": str(frame.index.dtype),
        "index_names": [_plain(name) for name in frame.index.names],
        "columns": [_plain(label) for label in frame.columns],
        "columns_dtype": str(frame.columns.dtype),
        "column_names": [_plain(name) for name in frame.columns.names],
        "dtypes": [str(dtype) for dtype in frame.dtypes],
    }


def _table_types(table):
    if isinstance(table, pd.DataFrame):
        return _frame_types(table)
    if isinstance(table, dict) and all(isinstance(frame, pd.DataFrame) for frame in table.values()):
        return {key: _frame_types(frame) for key, frame in table.items()}
    if _frame_list(table):
        # A list, told from a mapping's entries (each a mapping) by the list it holds.
        return {_LIST_OF_TABLES: [_frame_types(frame) for frame in table]}
    return None


def _labels(values, dtype=None, names=None):
    labels = [tuple(value) if isinstance(value, list) else value for value in values]
    if labels and all(isinstance(label, tuple) for label in labels):
        return pd.MultiIndex.from_tuples(labels, names=names)
    try:
        index = pd.Index(labels, dtype=dtype)
    except (TypeError, ValueError):
        index = pd.Index(labels)
    if names:
        index.names = names
    return index


def _typed_frame(stored, types):
    """A stored column mapping rebuilt with its recorded labels and dtypes (rows in the stored
    order, which is the frame's)."""
    columns = list(stored.values())
    index = _labels(types["index"], types["index_dtype"], types.get("index_names"))
    if len(columns) != len(types["columns"]) or any(len(column) != len(index) for column in columns):
        raise ValueError("A stored table does not match the record of its labels.")
    frame = pd.DataFrame({position: list(column.values()) for position, column in enumerate(columns)},
                         index=index)
    for position, dtype in enumerate(types["dtypes"]):
        if str(frame[position].dtype) != dtype:
            try:
                frame[position] = frame[position].astype(dtype)
            except (TypeError, ValueError):
                pass
    frame.columns = _labels(types["columns"], types.get("columns_dtype"), types.get("column_names"))
    return frame


def _typed_table(stored, types):
    if isinstance(types.get(_LIST_OF_TABLES), list):
        return [_typed_frame(columns, kinds) for columns, kinds in zip(stored, types[_LIST_OF_TABLES])]
    if "index" in types and "dtypes" in types:
        return _typed_frame(stored, types)
    return {key: _typed_frame(stored[key], types[key]) for key in types}


def _record_text(record):
    """The record as JSON text; tuple keys, which the writer refuses, as their joined parts."""
    try:
        return json.dumps(record, cls=NumpyEncoder)
    except TypeError:
        record = dict(record, value=_text_keys(record["value"]), options=_text_keys(record["options"]))
        return json.dumps(record, cls=NumpyEncoder)


def _check_run_id(run_id):
    if run_id is not None and not (isinstance(run_id, str) and _PLAIN_RUN_ID.fullmatch(run_id)):
        raise InvalidArgument(f"Invalid run id {run_id!r}: expected letters and digits only.")


# -- report payload ----------------------------------------------------------------------------

def _chart_list(options):
    if not options:
        return []
    if "chart_id" in options:
        return [options]
    charts = []
    for value in options.values():
        # an option a result leaves empty (None) has no chart to show
        if not value:
            continue
        if "chart_id" in value:
            charts.append(value)
        else:
            charts.extend(chart for chart in value.values() if chart)
    return charts


def _split_form(frame, name=None):
    """A table for the page: its numbers to significant digits, in split form, and the name it
    has among the result's tables, when it has one."""
    from vantor.utils.helper import round_for_display

    split = round_for_display(frame).to_dict(orient="split")
    form = {"index": split["index"], "columns": split["columns"], "data": split["data"]}
    if name is not None:
        form["name"] = str(name)
    return form


def _table_list(table):
    if table is None:
        return []
    if isinstance(table, dict):
        return [_split_form(frame, name) for name, frame in table.items()]
    if isinstance(table, list):
        return [_split_form(frame) for frame in table]
    return [_split_form(table)]


def _registered_entries(listing):
    """(name, run id, shown name) of every registered test of a listing, in its order.

    A name registered once is shown as it is and loaded by name (run id None); a name with
    several runs gives each run, loaded by its id and shown as the name, "#" and its place
    among the runs of that name, oldest first, with its start time.
    """
    if len(listing) == 0:
        return []
    names, ids, times = listing["Name"].tolist(), listing["Id"].tolist(), listing["Start Time"].tolist()
    counts = {name: names.count(name) for name in names}
    # The listing runs newest first: the last of a name is its first run.
    seen = dict.fromkeys(counts, 0)
    entries = []
    for name, run_id, start in zip(names, ids, times):
        if counts[name] == 1:
            entries.append((name, None, name))
            continue
        place = counts[name] - seen[name]
        seen[name] += 1
        entries.append((name, run_id, f"{name} #{place} ({start})"))
    return entries


def _page_json(value):
    """JSON text for the page: not-a-number and infinite numbers as null (the page parses it),
    every text as it was written, "NaN" and "Infinity" among them."""
    text = json.dumps(value, cls=NumpyEncoder)
    if "NaN" not in text and "Infinity" not in text:
        return text
    # The parser meets those numbers as numbers only, never inside a string.
    return json.dumps(json.loads(text, parse_constant=lambda token: None), allow_nan=False)


def _report_record(name, record):
    return {
        "name": name,
        "data": json.dumps(record["data"], cls=NumpyEncoder),
        "model": json.dumps(record["model"], cls=NumpyEncoder),
        "inputs": json.dumps(record["inputs"], cls=NumpyEncoder),
        "tables": _page_json(_table_list(record["table"])),
        "plots": _page_json(_chart_list(record["options"])).replace(_NAME_GAP_AUTO, _NAME_GAP_FIXED),
    }


class LocalTestSuite(StoreBinding):
    """A comprehensive model evaluation and analysis toolkit that provides methods for explaining,
    diagnosing, comparing, and interpreting machine learning models.

    The suite runs every test of its model on its data set (``diagnose_*``), the model-agnostic
    explainers (``explain_*``), the model's own interpretation (``interpret_*``) and the
    comparisons of its list of models (``compare_*``); results are kept, so a repeated call with
    equal arguments returns the same result. Test results can be registered in, listed from,
    loaded from and deleted from the tracking store, and exported as one HTML report.

    Parameters
    ----------
    dataset : DataSet, optional
        The data set under test.
    model : model, optional
        The model under test.
    models : list of models, optional
        The models to compare.
    name : str or None, default "testsuite"
        The suite's name, also its experiment in the tracking store; None gives a fresh name
        "testsuite-" and 8 hex digits.
    """

    __test__ = False  # not a pytest test class

    def __init__(self, dataset: LocalDataSet = None, model: ModelBase = None, models: list = None,
                 name: str = "testsuite"):
        self.name = name
        if dataset is not None and not isinstance(dataset, LocalDataSet):
            raise TypeError("TestSuite only accepts a DataSet object as dataset.")
        refuse_outside_estimators(model)
        refuse_outside_estimators(models or [])
        self.__dataset = dataset
        self.__model = model
        self.__models = models
        self.__explainer = None
        self.__diagnoser = None
        self.__interpreter = None
        self.__comparer = None
        self._setup()
        self.experiment_name = name if name is not None else "testsuite-" + str(uuid.uuid4())[:8]
        self.mlflow_tag = VANTOR_TEST_TAG
        self._defer_store()

    # -- accessors and facades ------------------------------------------------------------------
    def get_dataset(self):
        """The data set under test (or None)."""
        return self.__dataset

    def set_dataset(self, dataset: LocalDataSet):
        """Replace the data set (unchecked) and rebuild the facades, dropping their results."""
        self.__dataset = dataset
        self._setup()

    def get_model(self):
        """The model under test (or None)."""
        return self.__model

    def set_model(self, model: ModelBase):
        """Replace the model (its training rows unchecked until a test reads it; a bare scikit-learn
        estimator refused as at construction) and rebuild the facades, dropping their results."""
        refuse_outside_estimators(model)
        self.__model = model
        self._setup()

    def _setup(self):
        replaced = []
        if self.__dataset is not None and self.__model is not None:
            replaced += [self.__explainer, self.__diagnoser, self.__interpreter]
            self.__explainer = Explainer(self.__dataset, self.__model)
            self.__diagnoser = Diagnoser(self.__dataset, self.__model)
            self.__interpreter = Interpreter(self.__dataset, self.__model)
        if self.__dataset is not None and self.__models is not None:
            replaced.append(self.__comparer)
            self.__comparer = Comparer(self.__dataset, self.__models)
        forget_memos(*(facade for facade in replaced if facade is not None))

    def __copy__(self):
        # A copy is a suite of its own, on a data set and models of its own: a shallow one would
        # be a second handle on this suite's, whose changes it would follow.
        return copy.deepcopy(self)

    def __del__(self, forget=forget_memos):
        # The facades' memos would keep every result of the suite until the cyclic collector
        # runs; the suite is let go, so they go with it. (A constructor that raised set none.)
        facades = (self.__dict__.get("_LocalTestSuite__" + name)
                   for name in ("explainer", "diagnoser", "interpreter", "comparer"))
        forget(*(facade for facade in facades if facade is not None))

    def _validate(self):
        if self.__dataset is None:
            raise EmptyDataset(
                "Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
                "load_dataset."
            )
        if self.__model is None:
            raise EmptyModel(
                "Model cannot be empty. Set the model using set_model or load registered model using load_model."
            )

    def __check_compare(self):
        if self.__comparer is None:
            raise ComparisonNotEnable("Please enable model comparison by running the compare_models function.")

    def _checked_facade(self, facade):
        if facade == "comparer":
            self.__check_compare()
            return self.__comparer
        self._validate()
        return {"diagnoser": self.__diagnoser, "explainer": self.__explainer,
                "interpreter": self.__interpreter}[facade]

    # -- diagnose -------------------------------------------------------------------------------
    @_diagnose(AccuracyTable)
    def diagnose_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                                metric: str | tuple = None):
        ...

    @_diagnose(ResidualAnalysis)
    def diagnose_residual_analysis(self, features: str = None, use_prediction: bool = False, dataset: str = "test",
                                   sample_size: int = 2000, random_state: int = 0):
        ...

    @_diagnose(ResidualInterpret)
    def diagnose_residual_interpret(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2,
                                    **xgb_kwargs):
        ...

    @_diagnose(ResidualClusterTest)
    def diagnose_residual_cluster(self, dataset: str = "test", response_type: str = "abs_residual",
                                  metric: str = None, n_clusters: int = 10, cluster_method: str = "ltc",
                                  kmedoids_method: str = "pam", sample_size: int = 2000, n_estimators: int = 100,
                                  max_depth: int = 5, random_state: int = 0, n_repeats: int = 10,
                                  perturb_features: str | tuple = None, perturb_method: str = "normal",
                                  noise_level: float | int = 0.1, alpha: float = 0.1):
        ...

    @_diagnose(WeaknessRegion)
    def diagnose_weakness_region(self, train_dataset="train", test_dataset="test", metric=None,
                                 geometry_method="arf", bins=10, weak_fraction=0.2, top_n_features=10, min_count=20,
                                 geometry_n_estimators=120, geometry_max_depth=12, geometry_min_samples_leaf=20,
                                 geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200, mi_max_depth=0,
                                 mi_min_samples_leaf=10, mi_n_splits=5, random_state=0):
        ...

    @_diagnose(SlicingAccuracy, hashable=("features", "bins"))
    def diagnose_slicing_accuracy(self, features: str | tuple = None, dataset: str = "test", metric: str = None,
                                  method: str = "uniform", bins: int | dict = 10, n_estimators: int = 1000,
                                  threshold: float | int = None):
        ...

    @_diagnose(SlicingOverfit, hashable=("features", "bins"))
    def diagnose_slicing_overfit(self, features: str | tuple = None, train_dataset: str = "train",
                                 test_dataset: str = "test", metric: str = None, method: str = "uniform",
                                 bins: int | dict = 10, n_estimators: int = 1000, threshold: float | int = None):
        ...

    @_diagnose(SlicingReliability, hashable=("features", "bins"))
    def diagnose_slicing_reliability(self, features: str | tuple = None, train_dataset: str = "test",
                                     test_dataset: str = "test", test_size: float = 0.5, method: str = "uniform",
                                     bins: int | dict = 10, n_estimators: int = 1000, threshold: float | int = None,
                                     metric: str = "width", alpha: float = 0.1, max_depth: int = 5,
                                     random_state: int = 0):
        ...

    @_diagnose(SlicingRobustness, hashable=("features", "bins", "perturb_features", "noise_levels"))
    def diagnose_slicing_robustness(self, features: str | tuple = None, dataset: str = "test",
                                    method: str = "uniform", bins: int | dict = 10, metric: str = None,
                                    n_estimators: int = 1000, threshold: float | int = None, n_repeats: int = 10,
                                    perturb_features: str | tuple = None, perturb_method: str = "normal",
                                    noise_levels: float | int = 0.1, random_state: int = 0):
        ...

    @_diagnose(SlicingFairness, hashable=("group_config", "features", "bins"))
    def diagnose_slicing_fairness(self, group_config, features: str | tuple = None, favorable_label: int = 1,
                                  dataset: str = "test", metric: str = None, method: str = "uniform",
                                  bins: int | dict = 10, n_estimators: int = 1000, threshold: float | int = None):
        ...

    @_diagnose(RobustnessTest, hashable=("perturb_features", "noise_levels"))
    def diagnose_robustness(self, dataset: str = "test", threshold: float = 0.1, metric: str = None,
                            n_repeats: int = 10, perturb_features: str | tuple = None,
                            perturb_method: str = "normal", noise_levels: float | int | tuple = 0.1,
                            random_state: int = 0):
        ...

    @_diagnose(ReliabilityTest)
    def diagnose_reliability(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
                             alpha: float = 0.1, max_depth: int = 5, width_threshold: float = 0.1,
                             random_state: int = 0):
        ...

    @_diagnose(ResilienceTest)
    def diagnose_resilience(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
                            alphas: tuple = None, n_clusters: int = 10, random_state: int = 0):
        ...

    @_diagnose(FairnessTest, hashable=("group_config",))
    def diagnose_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
                          threshold: float | int = None):
        ...

    @_diagnose(MitigateUnFairThresholding, hashable=("group_config", "proba_cutoff"))
    def diagnose_mitigate_unfair_thresholding(self, group_config, favorable_label: int = 1, dataset: str = "test",
                                              metric: str = None, performance_metric: str = None,
                                              proba_cutoff: int | tuple = None):
        ...

    @_diagnose(MitigateUnFairBinning, hashable=("group_config", "bins"))
    def diagnose_mitigate_unfair_binning(self, group_config, favorable_label: int = 1, dataset: str = "test",
                                         metric: str = None, performance_metric: str = None,
                                         binning_features: str | tuple = None, binning_method: str = "uniform",
                                         bins: int | dict = 10):
        ...

    # -- explain --------------------------------------------------------------------------------
    @_explain(PFIExplainer)
    def explain_pfi(self, dataset: str = "test", sample_size: int = 5000, n_repeats: int = 10,
                    random_state: int = 0):
        ...

    # A list of features is made hashable here too, so that it serves like a tuple.
    @_explain(HStatistics, hashable=("features",))
    def explain_hstatistic(self, features: tuple | list = None, dataset: str = "test", sample_size: int = 5000,
                           percentiles: tuple = (0, 1), grid_resolution: int = 10, response_method: str = "auto",
                           random_state: int = 0):
        ...

    @_explain(PDPExplainer)
    def explain_pdp(self, features: str | tuple = None, dataset: str = "test", sample_size: int = 5000,
                    percentiles: tuple = (0, 1), grid_resolution: int = 20, response_method: str = "auto",
                    random_state: int = 0):
        ...

    @_explain(ALEExplainer)
    def explain_ale(self, features: str | tuple = None, dataset: str = "test", sample_size: int = 5000,
                    grid_resolution: int = 20, response_method: str = "auto", random_state: int = 0):
        ...

    @_explain(LIMEExplainer)
    def explain_lime(self, dataset: str = "test", sample_index: int = 0, centered: bool = True,
                     random_state: int = 0):
        ...

    @_explain(SHAPExplainer)
    def explain_shap(self, dataset: str = "test", sample_index: int = 0, baseline_dataset: str = "train",
                     baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0):
        ...

    # -- interpret ------------------------------------------------------------------------------
    @_interpret(InterpretFANOVA.get_main_effects)
    def get_main_effects(self):
        ...

    @_interpret(InterpretFANOVA.get_interactions)
    def get_interactions(self):
        ...

    @_interpret(InterpretFANOVA.run_effects, hashable=("features",))
    def interpret_effects(self, features: str | tuple = None, dataset: str = "test", grid_size: int = 200):
        ...

    @_interpret(InterpretFANOVA.run_ei)
    def interpret_ei(self, dataset: str = "test"):
        ...

    @_interpret(InterpretFANOVA.run_local_ei)
    def interpret_local_ei(self, dataset: str = "test", sample_index: int = 0):
        ...

    @_interpret(InterpretLinearModel.run_coef, hashable=("features",))
    def interpret_coef(self, features: str | tuple = None):
        ...

    @_interpret(GlobalFeatureImportance.run_fi)
    def interpret_fi(self, dataset: str = "test"):
        ...

    @_interpret(LocalFeatureImportance.run_local_fi)
    def interpret_local_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True):
        ...

    @_interpret(LocalLinearFeatureImportance.run_local_linear_fi)
    def interpret_local_linear_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True):
        ...

    @_interpret(InterpretReLUDNN.run_llm_summary)
    def interpret_llm_summary(self, dataset: str = "test"):
        ...

    @_interpret(InterpretReLUDNN.run_llm_pc)
    def interpret_llm_pc(self, dataset: str = "test"):
        ...

    @_interpret(InterpretReLUDNN.run_llm_profile)
    def interpret_llm_profile(self, feature: str = None, dataset: str = "test"):
        ...

    @_interpret(InterpretReLUDNN.run_llm_violin)
    def interpret_llm_violin(self, dataset: str = "test"):
        ...

    @_interpret(InterpretDecisionTree.run_global_tree)
    def interpret_global_tree(self):
        ...

    @_interpret(InterpretDecisionTree.run_local_tree)
    def interpret_local_tree(self, dataset: str = "test", sample_index: int = 0):
        ...

    @_interpret(InterpretMoeFANOVA.run_local_moe_weights)
    def interpret_local_moe_weights(self, dataset: str = "test", sample_index: int = 0):
        ...

    @_interpret(InterpretMoeFANOVA.run_effects_moe_average)
    def interpret_effects_moe_average(self, features: str | tuple, dataset: str = "test", grid_size: int = 100,
                                      sample_size: int = 5000, random_state: int = 0):
        ...

    @_interpret(InterpretMoeFANOVA.run_cluster_analysis)
    def interpret_moe_cluster_analysis(self, dataset: str = "test", metric: str = None):
        ...

    # -- compare --------------------------------------------------------------------------------
    @_compare(CompareAccuracyTable, hashable=("metric",))
    def compare_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                               metric: str | tuple = None):
        ...

    @_compare(CompareSlicingAccuracy, hashable=("bins",))
    def compare_slicing_accuracy(self, features: str, dataset: str = "test", metric: str = None,
                                 method: str = "uniform", bins: int | dict = 10, n_estimators: int = 1000,
                                 threshold: float | int = None):
        ...

    @_compare(CompareSlicingOverfit, hashable=("bins",))
    def compare_slicing_overfit(self, features: str, train_dataset: str = "train", test_dataset: str = "test",
                                metric: str = None, method: str = "uniform", bins: int | dict = 10,
                                n_estimators: int = 1000, threshold: float | int = None):
        ...

    @_compare(CompareSlicingReliability, hashable=("bins",))
    def compare_slicing_reliability(self, features: str, train_dataset: str = "test", test_dataset: str = "test",
                                    test_size: float = 0.5, method: str = "uniform", bins: int | dict = 10,
                                    n_estimators: int = 1000, threshold: float | int = None, metric: str = "width",
                                    alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        ...

    @_compare(CompareSlicingRobustness, hashable=("bins", "perturb_features", "noise_levels"))
    def compare_slicing_robustness(self, features: str, dataset: str = "test", metric: str = None,
                                   method: str = "uniform", bins: int | dict = 10, n_estimators: int = 1000,
                                   threshold: float | int = None, n_repeats: int = 10,
                                   perturb_features: str | tuple = None, perturb_method: str = "normal",
                                   noise_levels: float | int = 0.1, random_state: int = 0):
        ...

    @_compare(CompareSlicingFairness, hashable=("group_config", "bins"))
    def compare_slicing_fairness(self, group_config, features: str, favorable_label: int = 1, dataset: str = "test",
                                 metric: str = None, method: str = "uniform", bins: int | dict = 10,
                                 n_estimators: int = 1000, threshold: float | int = None):
        ...

    @_compare(CompareRobustness, hashable=("perturb_features", "noise_levels"))
    def compare_robustness(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
                           perturb_features: str | tuple = None, perturb_method: str = "normal",
                           noise_levels: float | int | tuple = 0.1, random_state: int = 0):
        ...

    @_compare(CompareReliability)
    def compare_reliability(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
                            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        ...

    @_compare(CompareResilience)
    def compare_resilience(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
                           alphas: tuple = None, n_clusters: int = 10, random_state: int = 0):
        ...

    @_compare(CompareResidualCluster)
    def compare_residual_cluster(self, dataset: str = "test", response_type: str = "abs_residual",
                                 metric: str = None, n_clusters: int = 10, cluster_method: str = "ltc",
                                 kmedoids_method: str = "pam", sample_size: int = 2000, n_estimators: int = 100,
                                 max_depth: int = 5, random_state: int = 0, n_repeats: int = 10,
                                 perturb_features: str | tuple = None, perturb_method: str = "normal",
                                 noise_level: float | int = 0.1, alpha: float = 0.1):
        ...

    @_compare(CompareFairness, hashable=("group_config",))
    def compare_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
                         threshold: float | int = None):
        ...

    # -- test registry ----------------------------------------------------------------------------
    @writes_store
    def register(self, name: str, test_result, register_name: str = None, description: str = None,
                 tags: dict | list = None, run_id: str = None):
        """Register a test result in the suite's experiment of the tracking store.

        Parameters
        ----------
        name : str
            The test's name; the register name when `register_name` is None.
        test_result : ValidationResult
            The result to store (its key, inputs, model, data, value, charts and table).
        register_name : str, optional
            The run name under which the result is stored.
        description : str, optional
            The run's description, when the run is created here.
        tags : dict or list of str, optional
            Tags of the new run; a list tags each element with itself.
        run_id : str, optional
            An existing run to add the record to, instead of creating a new run.

        Raises
        ------
        InvalidArgument
            For a name or register name with quotes, a backslash, "/", "..", ":" or NUL, an
            empty one, or a run id that is not plain letters and digits.
        """
        if tags is None:
            tags = {}
        elif isinstance(tags, list):
            tags = {tag: tag for tag in tags}
        self._register_test(name=name, test_result=test_result, register_name=register_name,
                            description=description, tags=tags, experiment_id=self.experiment_id, run_id=run_id)

    def _register_test(self, name: str, test_result, register_name: str = None, description: str = None,
                       tags: dict = None, experiment_id: str = None, run_id: str = None):
        check_registry_name(name)
        if register_name is not None:
            check_registry_name(register_name, "register name")
        _check_run_id(run_id)
        register_name = name if register_name is None else register_name
        with all_or_nothing(undone_words("test result", register_name, True)) as registration:
            tags = {} if tags is None else tags
            check_store_tags(tags, description)
            # The data set and model versions the result was made from, beside the record.
            made_from_tags = {made_from_tag(register_name): json.dumps(
                dict(record=register_name, **made_from(test_result)), cls=NumpyEncoder)}
            check_store_tags(made_from_tags)
            experiment_id = self.experiment_id if experiment_id is None else experiment_id
            created = run_id is None
            # Each write to the store runs whole, a Ctrl-C landing in it raised once it returned, and
            # a run made here is marked failed and removed, however the registration is stopped, before
            # the error is raised.
            made = {}
            try:
                if created:
                    run_tags = dict(tags) if description is None else dict(tags, **{_NOTE_TAG: description})
                    run_tags.update(made_from_tags)
                    # The mark keeps the run out of listings until its record is written: a registration
                    # stopped half-way leaves a marked run, never a listed test that cannot load.
                    run_tags[INCOMPLETE_TAG] = "True"
                    run_tags[REGISTERING_TAG] = registering_mark()
                    with interrupts_held():
                        run_id = made["run"] = self.mlflow_client.create_run(
                            experiment_id, run_name=register_name, tags=run_tags).info.run_id
                record = {
                    "key": test_result.key,
                    "inputs": test_result.inputs,
                    "model": test_result.model,
                    "data": test_result.data,
                    "value": test_result.value,
                    "options": test_result.options,
                    "table": _flat_table(test_result.table),
                    # The column mapping keeps no label or column types: JSON keys are texts.
                    "table_types": _table_types(test_result.table),
                }
                text = _record_text(record)
                with staging_folder() as folder:
                    path = folder + "/" + register_name + ".json"
                    with open(path, "w") as stream:
                        stream.write(text)
                    log_run_file(self.mlflow_client, run_id, path, experiment_id if created else None)
                with interrupts_held():
                    if created:
                        # Finished first: a process killed in between leaves a run that listings leave out.
                        self.mlflow_client.set_terminated(run_id, "FINISHED")
                        self.mlflow_client.delete_tag(run_id, INCOMPLETE_TAG)
                    else:
                        self._add_record(run_id, register_name, made_from_tags)
                    made["stood"] = True
                    registration.outcome = stood_words("test result", register_name)
            except BaseException as error:
                if made.get("stood"):
                    registration.tell(error, registration.outcome)
                    raise
                told = functools.partial(undone_words, "test result", register_name)
                undone = undo_held(
                    lambda: "run" in made and self.mlflow_client.set_terminated(made["run"], "FAILED"),
                    lambda: "run" in made and self.mlflow_client.delete_run(made["run"]),
                    told=told,
                )
                registration.tell(error, told(undone))
                raise

    def _add_record(self, run_id, register_name, made_from_tags):
        """List `register_name` on the run `run_id`, another record's, so the record is found by its
        name, with the tag of what it was made from."""
        for key, value in made_from_tags.items():
            self.mlflow_client.set_tag(run_id, key, value)
        run = self.mlflow_client.get_run(run_id)
        records = run_records(run)
        if register_name not in records:
            self.mlflow_client.set_tag(run_id, RECORDS_TAG, json.dumps(records[1:] + [register_name]))

    def _find_run(self, name, run_id):
        check_registry_name(name)
        _check_run_id(run_id)
        condition = "run_name = '" + name + "'"
        if run_id is not None:
            condition += " and run_id = '" + run_id + "' "
        runs = [run for run in self.mlflow_client.search_runs([self.experiment_id], filter_string=condition)
                if is_whole_run(run)]
        if not runs:
            # A record registered into the run of another one is listed on that run.
            condition = "" if run_id is None else "run_id = '" + run_id + "'"
            runs = [run for run in _all_pages(self.mlflow_client.search_runs, [self.experiment_id],
                                              filter_string=condition)
                    if is_whole_run(run) and name in run_records(run)]
        return runs[0] if runs else None

    def _run_folder(self, run_id):
        return os.path.dirname(run_files_folder(self.experiment_id, run_id))

    @writes_store
    def delete_registed_test(self, name: str, run_id: str = None):
        """Delete a registered test: the first run named `name` (or the run `run_id` of that name).

        Nothing happens when no run matches.
        """
        run = self._find_run(name, run_id)
        if run is None:
            return
        if run.info.run_name != name:
            # A record registered into another record's run: that record stays.
            path = os.path.join(self._run_folder(run.info.run_id), "artifacts", name + ".json")
            if os.path.isfile(path) and is_inside(path, self._run_folder(run.info.run_id)):
                os.remove(path)
            others = [record for record in run_records(run)[1:] if record != name]
            self.mlflow_client.set_tag(run.info.run_id, RECORDS_TAG, json.dumps(others))
            if made_from_tag(name) in run.data.tags:
                self.mlflow_client.delete_tag(run.info.run_id, made_from_tag(name))
            return
        shutil.rmtree(self._run_folder(run.info.run_id), ignore_errors=True)
        self.mlflow_client.delete_run(run.info.run_id)

    @reads_store
    def load_registered_test(self, name: str, run_id: str = None):
        """Load a registered test as a mapping; None when no run matches.

        Returns
        -------
        dict or None
            "key", "inputs", "model", "data", "value", "options", "table" (rebuilt as a data frame
            or a mapping of them) and "name": `name`, "-" and the run's start time in milliseconds.
        """
        run = self._find_run(name, run_id)
        if run is None:
            return None
        artifacts = os.path.join(self._run_folder(run.info.run_id), "artifacts")
        path = os.path.join(artifacts, name + ".json")
        if not is_inside(path, artifacts):
            raise InvalidArgument(f"The record of {name!r} lies outside its run's artifact folder.")
        with open(path) as stream:
            record = json.load(stream)
        types = record.pop("table_types", None)
        if record["table"] is not None and types is not None:
            record["table"] = _typed_table(record["table"], types)
        elif record["table"] is not None:
            record["table"] = _rebuilt_table(record["table"])
        record["name"] = name + "-" + str(run.info.start_time)
        return record

    @reads_store
    def list_registered_tests(self, name: str = None):
        """The registered tests of the suite ("Id", "Name", "Start Time", "Tags"), or those named `name`,
        with what each was made from: "Data" and "Data Version", "Model" and "Model Version" (the
        registered name and version of the data set and model it was made from, a list of each for
        a comparison; no version where the result was not made from a registered version as it was
        loaded or registered, and empty for results registered before they were recorded)."""
        return list_registered_tests_(mlflow_client=self.mlflow_client, name=name, experiment_id=self.experiment_id)

    def display_test_results(self, testsuite_name: str, test_list: list = None):
        """The notebook view of the registered tests of the suite named `testsuite_name`.

        Parameters
        ----------
        testsuite_name : str
            The suite whose registry is shown.
        test_list : list, optional
            Test names, or mappings with "name", "display_table", "display_plot" (and "run_id");
            all registered names when None.
        """
        report_template = _report_builder("ReportTemplate")
        suite = LocalTestSuite(name=testsuite_name)
        view = report_template(ts=suite)
        if test_list is None:
            # Every registered run: a name registered more than once shows each of its runs.
            test_list = [name if run_id is None else
                         {"name": name, "run_id": run_id, "label": shown, "display_table": True, "display_plot": True}
                         for name, run_id, shown in _registered_entries(suite.list_registered_tests())]
        return view.show_panel(component_list=test_list)

    def export_report(self, path: str = "report.html"):
        """Export report to html

        Parameters
        ----------
        path : str, default "report.html"
            The export path.
        """
        # Every registered run, oldest first; runs that share a name are told apart.
        payload = [
            _report_record(shown, self.load_registered_test(name=name, run_id=run_id))
            for name, run_id, shown in reversed(_registered_entries(self.list_registered_tests()))
        ]
        page = _report_builder("create_html_reprt")(self.name, payload)
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(page)

    # -- tracking store ---------------------------------------------------------------------------
    def _store_experiment_tags(self):
        return {"type": VANTOR_TEST_TAG, "register_purpose": "True"}

    @classmethod
    def list(cls):
        """The test-suite experiments of the tracking store: "Name" and "Creation Time"."""
        _, uri, _ = get_mlflow_config()
        client = store_client(uri)
        experiments = _all_pages(client.search_experiments, filter_string="tags.type = '" + VANTOR_TEST_TAG + "'")
        rows = [[experiment.name, convert_timestamp_to_datetime(experiment.creation_time)]
                for experiment in experiments]
        return pd.DataFrame(rows, columns=["Name", "Creation Time"])

