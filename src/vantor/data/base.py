"""Storage of one tabular data set: raw and processed frames, splits, extra splits, protected
columns and their meta information. Its registration in the tracking store and the files it
writes there are `vantor.data.stored_datasets`'.

`DataSetBase` keeps the raw frame as loaded and the processed frame derived from it (the same
object until preprocessing installs its own), a `DataMetaInfo` describing the processed
frame's columns, the train and test row positions and the inactive rows. Models and tests read
the arrays of any split by name through `get_X_y_data` and `get_data`.
"""

import copy
import os
import threading
import uuid

import numpy as np
import pandas as pd

from vantor.data.held_arrays import FREED, hand_out, held_arrays
from vantor.data.meta_info import DataMetaInfo, PositionList, listed_names, position_array, positions_without
from vantor.data.stored_datasets import HeldFrames, StoredDataSet
from vantor.data.utils.checks import check_type, day_first, read_dates
from vantor.data.utils.loading import load_builtin_data
from vantor.exceptions import EmptyDataset
from vantor.utils.adapters.pandas_parts import handed_frame, hold_read_only, numpy_kinds, shares_columns
from vantor.utils.constants import DATE, MIXED, NUMERICAL, VANTOR_DATASET_TAG
from vantor.utils.state import changes_state, frame_token

RESERVED_SPLITS = ("main", "train", "test")

_NO_FORMAT = "No valid format detected for data (pd.DataFrame or np.ndarray)."
_INCONSISTENT = "This data is inconsistent with the original data."
_PROTECTED_ROWS = "The number of rows in protected data is inconsistent with raw data."
_LOAD_A_COPY = "Change a copy and load it with load_dataframe(frame), then set the target and split again."


# Every public method of a data set that changes it (its rows, target, roles, split or
# preparation; loading a registered version replaces the data) carries `@changes_state`, overrides
# included: it stamps the data set as changed when it returns or raises, so results memoised from
# its former state are made anew (`vantor.utils.state`). A test holds the package's data-set
# classes to it and to this table of the others: the public methods that leave it as it was.
DATASET_READS = frozenset({
    "is_built_in", "is_splitted", "to_df", "summary", "get_extra_data_list", "get_X_y_data", "get_active_sample_idx",
    "get_active_feature_idx", "get_data", "get_raw_data", "get_data_list", "get_protected_data",
    "get_preprocessor", "get_feature_engineer", "transform", "inverse_transform", "transform_features",
    "eda_1d", "eda_2d", "eda_3d", "eda_correlation", "eda_pca", "eda_umap", "data_drift_test",
    "feature_select_corr", "feature_select_xgbpfi", "feature_select_rcit", "detect_outlier_pca",
    "detect_outlier_isolation_forest", "detect_outlier_cblof", "subsample_random",
    "save", "save_meta_info", "save_preprocessing", "register", "list_registered_data", "first_version_tags",
    "delete_registered_data",
})


def _positions(values, what):
    """Integer positions from an array, a list or a one-column frame, as a 1-D array."""
    if values is None:
        raise TypeError(f"{what} must be integer row positions, got None.")
    array = np.asarray(values.values if isinstance(values, pd.DataFrame) else values).ravel()
    if array.size == 0:
        return array.astype(int)
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{what} must be integer row positions, got values of type {array.dtype}.")
    return array


def _rows_of_split(stored, split_positions, dataset):
    """The row positions found at ``split_positions`` of a split's stored list."""
    if stored is None:
        raise ValueError(
            f"The data set has no {dataset} rows: split it first (set_random_split, or "
            "set_train_idx with set_test_idx)."
        )
    positions = _positions(split_positions, "sample_idx")
    if positions.size and (positions.min() < 0 or positions.max() >= len(stored)):
        raise IndexError(
            f"sample_idx holds positions outside 0 to {len(stored) - 1} of the {dataset} split."
        )
    return position_array(stored)[positions]


def typed_rows(source, rows, types, columns=None):
    """The values of every column of the frame `source` (at the positions `rows`, all: None) as
    `get_data` reads them, the columns of `types` "date" and "numerical" read as dates and
    numbers; a new array. With `columns` (positions), the array of those columns alone, each
    column's values those of its place in the array of every column (of the type all of them
    share), without assembling that array."""
    # The type the array of every column has: that of reading no row of them.
    dtype, has_dates = None if columns is None else source.iloc[:0].to_numpy().dtype, DATE in types
    if columns is not None:
        source, types = source.iloc[:, columns], [types[position] for position in columns]
    if rows is not None:
        source = source.iloc[rows]
    values = source.to_numpy(dtype=dtype, copy=True)
    if has_dates and values.dtype != object:
        # Date-times do not fit into a numeric array.
        values = values.astype(object)
    for position, feature_type in enumerate(types):
        # A column the frame holds as numbers already reads as numbers; only one of objects converts.
        if feature_type == DATE or (feature_type == NUMERICAL and values.dtype == object
                                    and source.dtypes.iloc[position].kind not in "biuf"):
            values[:, position] = typed_values(values[:, position], feature_type)
    return values


def typed_values(values, feature_type):
    """One column's values as `DataSetBase.get_data` reads them: a "date" column as date-times,
    a "numerical" column of objects as numbers; a value that does not convert becomes missing."""
    if feature_type == DATE:
        return np.asarray(pd.Series(read_dates(values)).to_numpy(dtype=object))
    if feature_type == NUMERICAL and np.asarray(values).dtype == object:
        return np.asarray(pd.to_numeric(values, errors="coerce"))
    return np.asarray(values)


class _Layout:
    """A frame's shape, column labels and column types as the data set made it, and a token of
    the objects holding them, which saves reading the labels and types while nothing is replaced."""

    __slots__ = ("shape", "columns", "dtypes", "token")

    def __init__(self, frame):
        self.shape, self.columns, self.dtypes = frame.shape, list(frame.columns), list(frame.dtypes)
        self.token = frame_token(frame)

    def change(self, frame):
        """How the frame was changed in place since, as (kind, what the data set relies on), or None."""
        if frame.shape != self.shape:
            return "reshaped", (f"it holds {frame.shape[0]} rows and {frame.shape[1]} columns where the data set made "
                                f"{self.shape[0]} rows and {self.shape[1]} columns, and its split and column roles "
                                "are positions into those")
        if frame_token(frame) == self.token:
            return None
        columns = list(frame.columns)
        if columns != self.columns:
            if sorted(map(str, columns)) == sorted(map(str, self.columns)):
                return "reordered", (f"its columns are {columns[:8]} where the data set made {self.columns[:8]}, "
                                     "and its column roles are positions into those")
            moved = [(old, new) for old, new in zip(self.columns, columns) if old != new][:8]
            return "renamed", (f"its columns {[new for _, new in moved]} were {[old for old, _ in moved]}, and its "
                               "column roles and meta information name those")
        retyped = [(column, old, new) for column, old, new in zip(columns, self.dtypes, frame.dtypes) if old != new]
        if retyped:
            told = ", ".join(f"{column!r} from {old} to {new}" for column, old, new in retyped[:8])
            return "retyped", f"its columns went {told}, and its meta information types them as they were"
        self.token = frame_token(frame)  # a column set anew with its type: nothing to refuse
        return None


def _column_labels(frame):
    """The frame's column labels as text, refusing labels that do not name one column each."""
    columns = frame.columns
    if isinstance(columns, pd.MultiIndex):
        raise ValueError(
            f"Expected one row of column names, got {columns.nlevels} levels (the first column is "
            f"{columns[0]!r}): join the levels into one name per column first."
        )
    try:
        labels = columns.astype(str)
    except UnicodeEncodeError:
        # pandas 3 keeps text labels in Arrow, which holds no lone surrogate: such labels stay
        # Python texts, as on pandas 2, and a registration refuses them by name.
        labels = pd.Index([str(label) for label in columns], dtype=object)
    repeated = labels[labels.duplicated()].unique()
    if len(repeated):
        clashing = [label for label in columns if str(label) == repeated[0]]
        raise ValueError(
            f"Expected distinct column names, got the column name {repeated[0]!r} more than once "
            f"(as text, from the labels {clashing!r})."
        )
    return labels


def _local_spark_session(session_class):
    """A local Spark session reachable from this machine only: driver on loopback, no web UI."""
    return (session_class.builder.master("local").appName("Vantor Data Loader")
            .config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1")
            .config("spark.ui.enabled", "false")
            .getOrCreate())


def _spark_to_pandas(spark_frame):
    """The pandas frame of a Spark frame. On pandas 3 PySpark warns that its support of it is not
    complete, and its conversion calls pandas in forms pandas 3 deprecates: warnings about
    PySpark's own code that no setting of its release avoids, held back for this call alone
    (the caller's filters are as they were afterwards)."""
    import warnings

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="PySpark does not yet fully support pandas", category=FutureWarning)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"pyspark\.")
        return spark_frame.toPandas()


# The data-source format a file name's ending says, for the formats Spark reads.
_FORMAT_OF_ENDING = {".csv": "csv", ".tsv": "csv", ".txt": "text", ".json": "json", ".parquet": "parquet",
                     ".orc": "orc", ".avro": "avro", ".xlsx": "excel", ".xls": "excel"}


def _refuse_other_format(data_path, session):
    """Refuse at once a file whose name says another format than the one the session reads.

    Spark's generic reader reads in the session's default format (Parquet unless configured);
    a CSV file read as Parquet fails only after the session has started, with a long trace.
    """
    default = "parquet" if session is None else session.conf.get("spark.sql.sources.default", "parquet")
    ending = os.path.splitext(str(data_path).rstrip("/"))[1].lower()
    kind = _FORMAT_OF_ENDING.get(ending)
    if kind is not None and kind != default.lower():
        advice = "read it with load_csv instead, or " if kind == "csv" else ""
        raise ValueError(f"load_spark reads files in the Spark session's default data-source format "
                         f"({default!r}), but {str(data_path)!r} is named as a {kind} file: {advice}save it as "
                         f"{default} first (or set spark.sql.sources.default of a running session to {kind!r}).")


def _at_most_one_value(column):
    """Whether the column holds fewer than two distinct values, missing ones not counted."""
    values = column.to_numpy()
    if len(values) == 0 or pd.isna(values[0]):
        return column.nunique() < 2
    # One comparison with the first value decides most columns without hashing every value.
    same = values == values[0]
    if same.all():
        return True
    if values.dtype.kind in "biu":
        return False
    return bool(pd.isna(values[~same]).all())


# Below this many rows pandas' own take is the quicker one the first time a frame's columns are
# read (its copy of the columns is small); once their layout is known, they are read one at a
# time at any size, up to this many columns.
_COLUMN_BY_COLUMN_ROWS = 20_000
_FEW_COLUMNS = 32

# id of a frame -> (its storage token, {column positions: (dtype, column-major) of pandas' array of
# their rows, or None where pandas reads them}), for the last frames read.
_LAYOUTS = {}
_LAYOUTS_KEPT = 16
_LAYOUTS_LOCK = threading.Lock()


def _every_row(rows, frame):
    # Every row in order: pandas takes no rows then, and its copy is the result itself.
    return len(rows) == len(frame) and bool((rows == np.arange(len(frame))).all())


def column_at(frame, index):
    """The column at position `index` of `frame`, as ``frame.iloc[:, index]`` gives it: read by
    its name where the names are distinct (a tenth of the positional read's time, which counts
    for a test reading every column of a small frame), by its position otherwise."""
    columns = frame.columns
    if columns.is_unique and not isinstance(columns, pd.MultiIndex):
        return frame[columns[index]]
    return frame.iloc[:, index]


def _known_layouts(frame):
    """The layouts of column selections read from `frame` while its storage is what it is now
    (any column set anew, retyped or moved makes a new storage token)."""
    token = frame_token(frame)
    with _LAYOUTS_LOCK:
        entry = _LAYOUTS.get(id(frame))
        if entry is None or entry[0] != token:
            _LAYOUTS.pop(id(frame), None)
            entry = _LAYOUTS[id(frame)] = (token, {})
            while len(_LAYOUTS) > _LAYOUTS_KEPT:
                del _LAYOUTS[next(iter(_LAYOUTS))]
        return entry[1]


def _layout_of(frame, index, values):
    """(dtype, column-major) of `values`, pandas' array of some rows of the columns `index`, where
    those columns share one NumPy dtype that the array keeps and the array tells its memory
    order (two rows or more); None where pandas reads the columns, False where it cannot tell."""
    dtypes = frame.dtypes.to_numpy()
    dtype = dtypes[index[0]]
    if len(index) < 2 or not isinstance(dtype, np.dtype) or any(dtypes[position] != dtype for position in index):
        return None
    if values.dtype != dtype:
        return None
    if values.shape[0] < 2 or values.flags.c_contiguous == values.flags.f_contiguous:
        return False
    return dtype, not values.flags.c_contiguous


def _rows_of_columns(frame, index, rows):
    """``frame.iloc[rows, index].to_numpy()``: the values of the rows `rows` (positions) of the
    column `index` (a position, or a list of them for a 2-D result).

    pandas takes every row of the wanted columns before it takes the rows: a copy of those
    columns whole. Columns of one NumPy dtype are read here one at a time instead, each one's
    rows copied straight into the result, which gets the dtype and memory layout that pandas
    gives the same columns: on a large frame read from their first two rows, on a small one
    from pandas' own array the first time they are read (and kept while the frame's storage is
    the same).
    """
    rows = np.asarray(rows)
    if rows.ndim != 1 or rows.dtype.kind not in "iu":
        return frame.iloc[rows, index].to_numpy()
    if np.ndim(index) == 0:
        # One column: its rows taken straight from its array at any size, without pandas' take.
        column = column_at(frame, index)
        if not isinstance(column.dtype, np.dtype):
            return column.iloc[rows].to_numpy()
        return column.to_numpy().take(rows)
    if not len(index) or _every_row(rows, frame):
        return frame.iloc[rows, index].to_numpy()
    index = list(index)
    large = len(frame) >= _COLUMN_BY_COLUMN_ROWS
    if not large and len(index) > _FEW_COLUMNS:
        return frame.iloc[rows, index].to_numpy()
    known = _known_layouts(frame)
    layout = known.get(tuple(index), False)
    if layout is False:
        # Taken as the rows are, so that pandas lays the probe out as it would lay out the
        # result; from the first two rows on a large frame, since pandas takes the columns
        # whole before it takes rows.
        values = frame.iloc[:2].iloc[[0, 1], index].to_numpy() if large else frame.iloc[rows, index].to_numpy()
        layout = _layout_of(frame, index, values)
        if layout is not False:
            known[tuple(index)] = layout
        if not large or layout is None or layout is False:
            return values if not large else frame.iloc[rows, index].to_numpy()
    if layout is None:
        return frame.iloc[rows, index].to_numpy()
    dtype, by_column = layout
    values = np.empty((len(rows), len(index)), dtype=dtype, order="F" if by_column else "C")
    for position, column in enumerate(index):
        source = column_at(frame, column).to_numpy()
        if by_column:
            np.take(source, rows, out=values[:, position])
        else:
            values[:, position] = source.take(rows)
    return values


def _handed_frames(frames):
    """A mapping of the caller's own: split name to a frame handed out over the held one."""
    return {name: handed_frame(frame) for name, frame in frames.items()}


class DataSetBase(StoredDataSet):
    """One tabular data set in memory, in layers, with its meta information.

    Parameters
    ----------
    name : str
        The data set's name, also the default register name.
    experiment_name : str
        The tracking-store experiment that registrations of this data set write into.

    The data set holds its frames (the raw and the prepared rows, the extra splits, the
    protected columns) on copies of what it was given, read-only, and hands out frames of the
    caller's own over them (`data`, `raw_data`, `to_df()`, the extra splits and the protected
    columns; the arrays shared, not copied): every edit of such a frame (a column set anew,
    rows dropped or sorted, columns renamed, a value written by `.loc`, `.iloc`, `.at`, `+=`
    or an in-place call) changes the caller's frame alone, a column written into becoming the
    caller's copy at the write. Nothing but the data set's own calls changes its rows, the
    results made from them or what a registration stores. To change rows, edit a frame and
    load it (`load_dataframe(frame)`). The arrays of a split (`get_X_y_data`, `x`, `y`, ...)
    are read-only, shared by its readers: take `.copy()` of one to write into it or shuffle it.
    """

    def __init__(self, name="dataset", experiment_name=VANTOR_DATASET_TAG):
        self._set_name(name=name)
        self._set_experiment_name(experiment_name=experiment_name)
        self._reset_all()
        self._set_built_in()
        self._meta_info = None
        self._random_state = None
        # The identity of the rows: made when rows are loaded, kept by copies and registration;
        # what a model records of the rows it was fitted on refers to it.
        self._identity = None

    def __deepcopy__(self, memo):
        """A data set of its own: its frames copied and held read-only as this one's are, its
        preparation queues bound to the copy."""
        twin = object.__new__(type(self))
        memo[id(self)] = twin
        for name, value in vars(self).items():
            twin.__dict__[name] = copy.deepcopy(value, memo)
        twin._hold_all()
        return twin

    def _copy_sharing_rows(self):
        """A data set of its own, as a deep copy makes it, whose frames are frames of its own over
        this one's read-only columns rather than copies of them (under copy-on-write as well):
        its rows take no new memory, and a step that changes them (a preparation, a feature type,
        new rows) gives it new frames of its own."""
        memo = {}
        if "_raw_data" in vars(self):
            for frame in [self._raw_data, self._data, self._protected_data, *self._raw_extra_data.values(),
                          *self._extra_data.values(), *self._protected_extra_data.values()]:
                if frame is not None and id(frame) not in memo:
                    memo[id(frame)] = handed_frame(frame)
        return copy.deepcopy(self, memo)

    def __getstate__(self):
        # What the held frames are checked against is rebuilt on unpickling, from the frames
        # themselves (as a deep copy rebuilds it); it refers to these very objects.
        state = dict(vars(self))
        state.pop("_layouts", None)
        state.pop("_held", None)
        return state

    def __setstate__(self, state):
        # Unpickled frames are writable copies: held read-only as the pickled data set's were.
        self.__dict__.update(state)
        self._hold_all()

    def _hold_all(self):
        self._held = ()
        if "_raw_data" not in vars(self):
            return
        self._set_data(None if self._data is self._raw_data else self._data)
        for frame in [self._protected_data, *self._raw_extra_data.values(), *self._extra_data.values(),
                      *self._protected_extra_data.values()]:
            hold_read_only(frame)

    def __copy__(self):
        # A shallow copy would share the frames and the meta information: a second handle.
        return copy.deepcopy(self)

    # --- layers ------------------------------------------------------------------------------

    def _reset_all(self):
        self._raw_data = None
        self._data = None
        self._layouts = (None, None)
        self._held = ()
        self._protected_data = None
        self._raw_extra_data = {}
        self._extra_data = {}
        self._protected_extra_data = {}
        self._built_in_ = False

    def _set_name(self, name):
        self._name = name

    def _set_experiment_name(self, experiment_name):
        self._experiment_name = experiment_name

    def _set_built_in(self):
        self._built_in_ = False

    def is_built_in(self):
        return self._built_in_

    def _set_raw_data(self, data):
        """Replace the whole data set by new raw data (a frame or a 2-D array)."""
        self._replace_raw(data, owned=False)

    def _replace_raw(self, data, owned):
        # ``owned``: the loader made the frame itself and nobody else holds it, so it is
        # relabelled in place instead of copied (a copy of a large file costs as much as typing it).
        if isinstance(data, np.ndarray) and data.ndim == 2:
            # A copy: the caller's array stays theirs, writable, and cannot change the rows unseen.
            frame = pd.DataFrame(data, columns=["X" + str(i + 1) for i in range(data.shape[1])], copy=True)
        elif isinstance(data, pd.DataFrame):
            labels = _column_labels(data)
            frame = data if owned else data.reset_index(drop=True)
            if owned:
                frame.index = pd.RangeIndex(len(frame))
            frame.columns = labels
        else:
            self._reset_all()
            if isinstance(data, np.ndarray):
                raise ValueError(f"Expected a two-dimensional array, got an array of shape {data.shape}.")
            raise TypeError(_NO_FORMAT)
        # Nullable and Arrow-backed columns are read as the NumPy kinds they stand for, as every
        # step of the road reads them, and registered so.
        frame = numpy_kinds(frame)
        # Typed before anything is replaced: a column the typing refuses leaves the data set as it was.
        feature_types = check_type(frame)[0]
        self._reset_all()
        self._identity = uuid.uuid4().hex
        self._raw_data = frame
        self._random_state = None
        self._set_data()
        self._meta_info = self._fresh_meta_info(feature_types)

    def _set_data(self, data=None):
        data = self._held_original(data, self._raw_data, self._data)
        if data is not None and not any(data is held for held in self._held):
            data = numpy_kinds(data)
        self._data = self._raw_data if data is None else data
        for frame in (self._raw_data, self._data):
            # A frame held already keeps its storage: none of the frames handed out over it is copied.
            if frame is not None and not any(frame is held for held in self._held):
                hold_read_only(frame)
        self._held = (self._raw_data, self._data)
        # The split, the inactive rows and the column roles are positions into these shapes, and the
        # meta information names and types these columns.
        self._layouts = tuple(None if frame is None else _Layout(frame) for frame in (self._raw_data, self._data))

    @staticmethod
    def _held_original(frame, *held):
        """The held frame that `frame` was handed out over, while nothing of it was replaced
        (a step that changed nothing hands its input back); else `frame` itself."""
        for original in held:
            if original is not None and (frame is original or shares_columns(frame, original)):
                return original
        return frame

    def _fresh_meta_info(self, feature_types):
        meta = DataMetaInfo(name=self._name, feature_names=list(self._data.columns), feature_types=feature_types)
        target = meta.target_feature_name
        if meta.task_type is not None and _at_most_one_value(self._data[target]):
            # A column of one value is no target of either task: the task stays open.
            meta.set_task_type(None)
        return meta

    def _set_meta_info(self, meta_info=None):
        if meta_info is not None:
            self._meta_info = meta_info
            return
        self._meta_info = self._fresh_meta_info(check_type(self._data)[0])

    # --- loaders -----------------------------------------------------------------------------

    @changes_state
    def load(self, name):
        """Load a built-in data set: "BikeSharing", "TaiwanCredit", "SimuCredit" or
        "CaliforniaHousing" (case-sensitive). Its last column is the target."""
        frame = load_builtin_data(name)
        self._replace_raw(frame, owned=True)
        self._set_name(name)
        self._built_in_ = True

    @changes_state
    def load_csv(self, data_path, *args, **kwargs):
        """Load a CSV file; further arguments go to `pandas.read_csv` unchanged."""
        self._replace_raw(pd.read_csv(data_path, *args, **kwargs), owned=True)

    @changes_state
    def load_spark(self, data_path):
        """Load a file through the running Spark session (a local one is started if none runs).

        The file is read in the session's default data-source format and collected into one
        pandas frame, which must fit in memory. A session already running in the process is used
        as it is; a local one started here binds its driver to loopback and opens no web UI.
        """
        try:
            import pyspark  # noqa: F401
            from pyspark.sql import SparkSession
            from pyspark.sql import functions  # noqa: F401
        except Exception:
            raise ValueError("pyspark not installed.") from None
        active = SparkSession.getActiveSession()
        _refuse_other_format(data_path, active)
        spark = active or _local_spark_session(SparkSession)
        frame = _spark_to_pandas(spark.read.load(data_path))
        self._replace_raw(frame, owned=True)

    @changes_state
    def load_dataframe(self, data):
        """Load a data frame or a two-dimensional array (columns X1, X2, ...)."""
        self._set_raw_data(data)

    @changes_state
    def load_dataframe_train_test(self, train, test):
        """Load train and test rows (train first) as one data set split into the two."""
        if isinstance(train, pd.DataFrame) and isinstance(test, pd.DataFrame):
            stacked = pd.concat([train, test], axis=0)
        elif isinstance(train, np.ndarray) and isinstance(test, np.ndarray):
            stacked = np.vstack([train, test])
        else:
            raise ValueError("Train and Test data should be of the same type (pd.DataFrame or np.ndarray).")
        n_train, n_test = len(train), len(test)
        self._set_raw_data(stacked)
        # New rows: nothing fitted on a former split holds for them.
        self._store_split_rows("train", PositionList(np.arange(n_train)))
        self._store_split_rows("test", PositionList(np.arange(n_train, n_train + n_test)))

    # --- accessors ---------------------------------------------------------------------------

    @property
    def _meta(self):
        if self._meta_info is None:
            raise EmptyDataset("The data set holds no data: load data first.")
        return self._meta_info

    @property
    def _frame(self):
        if self._data is None:
            raise EmptyDataset("The data set holds no data: load data first.")
        self._refuse_reshaped_frames()
        return self._data

    def _refuse_reshaped_frames(self):
        """A held frame changed in place behind the data set's calls (its frames handed out are
        the caller's own, so only code reaching for the held ones does this): rows or columns
        dropped or added move every position the split and the column roles hold, and columns
        renamed, reordered or retyped are no longer those the meta information names and types,
        nor what a registration would load back. Refuse rather than read wrong rows or register
        what cannot be loaded."""
        for label, frame, layout in zip(("raw_data", "data"), (self._raw_data, self._data), self._layouts):
            if frame is self._data and label == "raw_data":
                continue  # the one frame is told as the data
            change = None if frame is None or layout is None else layout.change(frame)
            if change is not None:
                kind, relied_on = change
                raise ValueError(
                    f"The data set's {label} frame was {kind} outside the data set's own calls: {relied_on}. "
                    f"{_LOAD_A_COPY}"
                )

    @property
    def name(self):
        return self._name

    @property
    def raw_data(self):
        """The rows as loaded: a frame of the caller's own over the held, read-only columns
        (edit it and load it to change the data set)."""
        return handed_frame(self._raw_data)

    @property
    def data(self):
        """The rows as prepared: a frame of the caller's own over the held, read-only columns
        (edit it and load it to change the data set)."""
        return handed_frame(self._data)

    @property
    def meta_info(self):
        return self._meta

    @property
    def version(self):
        return self._meta.version

    @property
    def shape(self):
        return self._frame.shape

    def to_df(self, raw_data=False):
        """The raw rows when `raw_data` is true, else the prepared ones, as `raw_data` and `data` hand them out."""
        return handed_frame(self._raw_data if raw_data else self._data)

    def _repr_html_(self):
        if self._data is None:
            return None
        return self._data._repr_html_()

    @property
    def raw_extra_data(self):
        return _handed_frames(self._raw_extra_data)

    @property
    def extra_data(self):
        return _handed_frames(self._extra_data)

    @property
    def protected_data(self):
        return handed_frame(self._protected_data)

    @property
    def protected_extra_data(self):
        return _handed_frames(self._protected_extra_data)

    def get_extra_data_list(self):
        return list(self._extra_data.keys())

    # --- column roles and views --------------------------------------------------------------

    @property
    def all_feature_names(self):
        return self._meta.all_feature_names

    @property
    def all_feature_types(self):
        return self._meta.all_feature_types

    @property
    def feature_indices(self):
        return self._meta.feature_indices

    @property
    def feature_names(self):
        return self._meta.feature_names

    @property
    def feature_types(self):
        return self._meta.feature_types

    @property
    def feature_names_numerical(self):
        return self._meta.feature_names_numerical

    @property
    def feature_names_categorical(self):
        return self._meta.feature_names_categorical

    @property
    def feature_names_mixed(self):
        return self._meta.feature_names_mixed

    @property
    def n_features(self):
        return len(self.feature_names)

    @property
    def target_feature_index(self):
        return self._meta.target_feature_index

    @property
    def target_feature_name(self):
        return self._meta.target_feature_name

    @property
    def target_feature_type(self):
        return self._meta.target_feature_type

    @property
    def sample_weight_index(self):
        return self._meta.sample_weight_index

    @property
    def sample_weight_name(self):
        return self._meta.sample_weight_name

    @property
    def prediction_name(self):
        return self._meta.prediction_name

    @property
    def prediction_proba_name(self):
        return self._meta.prediction_proba_name

    @property
    def task_type(self):
        return self._meta.task_type

    def _column(self, frame, index, rows):
        return _rows_of_columns(frame, index, rows)

    @property
    def x(self):
        if not self._meta.has_features():
            return None
        return self._column(self._frame, self.feature_indices, self.active_sample_idx)

    @property
    def y(self):
        if not self._meta.has_target():
            return None
        return self._column(self._frame, self.target_feature_index, self.active_sample_idx)

    @property
    def sample_weight(self):
        if not self._meta.has_sample_weight():
            return None
        return self._column(self._frame, self.sample_weight_index, self.active_sample_idx)

    @changes_state
    def set_feature_type(self, feature, feature_type):
        """Record the type ("numerical", "categorical", "mixed" or "date") of a column.

        The target cannot become "date" or "mixed": no task learns such a target.
        """
        meta = self._meta
        if feature_type in (DATE, MIXED) and feature == meta.target_feature_name:
            raise ValueError(
                f"The column {feature!r} is the target: expected the type 'numerical' or 'categorical' "
                f"for a target, got {feature_type!r}."
            )
        if feature_type == DATE and self._data is not None and feature in self._data.columns:
            day_first(self._frame[feature].to_numpy(), feature)  # refuses dates in both orders
        meta.set_feature_type(feature, feature_type)

    @changes_state
    def set_active_features(self, features=None):
        """Activate the listed columns (None: every column; one name as text: that column) and
        deactivate the others. A name that is no column is refused, naming it."""
        self._meta.set_active_features(self.all_feature_names if features is None else self._known(features))

    @changes_state
    def set_inactive_features(self, features=None):
        """Deactivate the listed columns (None: none; one name as text: that column) and activate
        the others. A name that is no column is refused, naming it."""
        self._meta.set_inactive_features(() if features is None else self._known(features))

    def _known(self, features):
        """The column names `features` lists, each checked to be a column."""
        names = listed_names(features)
        for name in names:
            self._meta._validate_feature_name_(name)
        return names

    @changes_state
    def set_target(self, feature):
        """Make a column the target (None: no target); the task type follows its type.

        A column of dates, of numbers mixed with text, or of a single value is refused.
        """
        if feature is not None:
            self._check_target(feature)
        self._meta.set_target_feature(feature)

    def _refuse_missing_target(self, name, values, rows, setting=False):
        """A target value missing in any of the rows read is refused, naming those rows.

        `setting`: the refusal of `set_target`, whose advice ends with setting the target again
        (the former target stays until then).
        """
        missing = pd.isna(values)
        if not missing.any():
            return
        positions = np.asarray(rows)[np.ravel(missing)].tolist()
        shown = positions[:10]
        raise ValueError(
            f"The target {name!r} is missing in {len(positions)} row(s), at positions {shown}"
            + (" and more" if len(positions) > len(shown) else "")
            + ": every row a model learns from or is scored on needs a target. Make those rows inactive "
            "with set_inactive_samples(sample_idx=...) or remove them from the data"
            + (f", then call set_target({name!r}) again; until then the target stays "
               f"{self.target_feature_name!r}." if setting else ".")
        )

    def _check_target(self, feature):
        feature_type = self._meta.get_feature(feature).type
        if feature_type in (DATE, MIXED):
            raise ValueError(
                f"The column {feature!r} cannot be the target: expected a numerical or categorical "
                f"column, got a {feature_type} one"
                + (" (set its type with set_feature_type first)." if feature_type == MIXED else ".")
            )
        values = self._frame[feature]
        if _at_most_one_value(values):
            held = [value.item() if isinstance(value, np.generic) else value for value in values.dropna().unique()]
            raise ValueError(
                f"The column {feature!r} cannot be the target: expected at least two distinct values, got "
                + (f"only {held[0]!r}." if held else "none (every value is missing).")
            )
        rows = self.active_sample_idx
        self._refuse_missing_target(feature, values.to_numpy()[rows], rows, setting=True)

    @changes_state
    def set_task_type(self, task_type):
        """Set the task type, "Regression" or "Classification"."""
        self._meta.set_task_type(task_type)

    @changes_state
    def set_sample_weight(self, feature):
        self._meta.set_sample_weight(feature)

    @changes_state
    def set_prediction(self, feature):
        self._meta.set_prediction(feature)

    @changes_state
    def set_prediction_proba(self, feature):
        self._meta.set_prediction_proba(feature)

    # --- row activity and splits -------------------------------------------------------------

    @property
    def inactive_sample_idx(self):
        return self._meta.inactive_sample_idx

    @property
    def inactive_sample_idx_train(self):
        return self._meta.inactive_sample_idx_train

    @property
    def inactive_sample_idx_test(self):
        return self._meta.inactive_sample_idx_test

    @property
    def raw_train_idx(self):
        return self._meta.raw_train_idx

    @property
    def raw_test_idx(self):
        return self._meta.raw_test_idx

    @property
    def active_sample_idx(self):
        n_rows = self._frame.shape[0]
        return self._meta.active_rows("main", n_rows)

    @property
    def main_idx(self):
        return self.active_sample_idx

    @property
    def train_idx(self):
        return self._meta.active_rows("train")

    @property
    def test_idx(self):
        return self._meta.active_rows("test")

    @property
    def random_state(self):
        """The seed of the latest `set_random_split`; None when the split came otherwise."""
        return self._random_state

    def _split_setters(self, dataset):
        meta = self._meta
        if dataset == "train":
            return meta.raw_train_idx, meta.set_inactive_sample_idx_train
        return meta.raw_test_idx, meta.set_inactive_sample_idx_test

    @changes_state
    def set_active_samples(self, dataset="main", sample_idx=None):
        """Make the given rows the active rows of a split ("main", "train" or "test").

        For "main" ``sample_idx`` holds row positions; for "train" and "test" positions within
        the split's stored rows. None makes every row of the split active.
        """
        meta = self._meta
        if dataset == "main":
            if sample_idx is None:
                meta.set_inactive_sample_idx(inactive_sample_idx=None)
                return
            chosen = _positions(sample_idx, "sample_idx")
            inactive = positions_without(np.arange(self._frame.shape[0]), chosen)
            meta.set_inactive_sample_idx(inactive_sample_idx=PositionList(inactive))
        elif dataset in ("train", "test"):
            stored, store = self._split_setters(dataset)
            if sample_idx is None:
                store(None)
                return
            chosen = _rows_of_split(stored, sample_idx, dataset)
            store(PositionList(positions_without(stored, chosen)))
        else:
            raise ValueError("Invalid dataset name.")

    @changes_state
    def set_inactive_samples(self, dataset="main", sample_idx=None):
        """Make the given rows the inactive rows of a split; None makes every row active."""
        meta = self._meta
        if dataset == "main":
            inactive = None if sample_idx is None else PositionList(_positions(sample_idx, "sample_idx"))
            meta.set_inactive_sample_idx(inactive_sample_idx=inactive)
        elif dataset in ("train", "test"):
            stored, store = self._split_setters(dataset)
            store(None if sample_idx is None else PositionList(_rows_of_split(stored, sample_idx, dataset)))
        else:
            raise ValueError("Invalid dataset name.")

    def _refuse_new_split(self):
        """Refuse a new split while something fitted on the current one would outlive it (a
        preparation step fitted on the train rows); the data-set class says what."""

    def _store_split_rows(self, dataset, rows):
        # A new split starts with every row of it active: the inactive rows of the former split
        # were chosen among its rows, and would fall wherever those rows land now.
        meta = self._meta
        if dataset == "train":
            meta.set_train_idx(rows)
            meta.set_inactive_sample_idx_train(None)
        else:
            meta.set_test_idx(rows)
            meta.set_inactive_sample_idx_test(None)
        self._random_state = None

    @changes_state
    def set_train_idx(self, train_idx):
        """Store the train rows (integer positions) as given: no sorting, no checks of overlap.
        Every train row is active then (rows to leave out of every split: make them inactive
        in "main" before splitting)."""
        positions = PositionList(_positions(train_idx, "train_idx"))
        self._refuse_new_split()
        self._store_split_rows("train", positions)

    @changes_state
    def set_test_idx(self, test_idx):
        """Store the test rows (integer positions) as given; every test row is active then."""
        positions = PositionList(_positions(test_idx, "test_idx"))
        self._refuse_new_split()
        self._store_split_rows("test", positions)

    @changes_state
    def set_random_split(self, test_ratio=0.2, shuffle=True, random_state=0):
        """Split the active main rows at random into train and test rows, every one of them
        active (rows inactive in "main" take part in no split)."""
        from sklearn.model_selection import train_test_split
        self._refuse_new_split()
        train, test = train_test_split(
            self.active_sample_idx, test_size=test_ratio, shuffle=shuffle, random_state=random_state
        )
        self._store_split_rows("train", PositionList(_positions(train, "train_idx")))
        self._store_split_rows("test", PositionList(_positions(test, "test_idx")))
        self._random_state = random_state

    def is_splitted(self):
        meta = self._meta
        return meta.raw_train_idx is not None and meta.raw_test_idx is not None

    # --- split data access -------------------------------------------------------------------

    def _split_view(self, rows, part):
        if not self.is_splitted():
            return None
        frame = self._frame
        if part == "x":
            return self._column(frame, self.feature_indices, rows)
        if part == "y":
            return self._column(frame, self.target_feature_index, rows)
        if not self._meta.has_sample_weight():
            return None
        return self._column(frame, self.sample_weight_index, rows)

    @property
    def train_x(self):
        return self._split_view(self.train_idx, "x")

    @property
    def train_y(self):
        return self._split_view(self.train_idx, "y")

    @property
    def train_sample_weight(self):
        return self._split_view(self.train_idx, "sample_weight")

    @property
    def test_x(self):
        return self._split_view(self.test_idx, "x")

    @property
    def test_y(self):
        return self._split_view(self.test_idx, "y")

    @property
    def test_sample_weight(self):
        return self._split_view(self.test_idx, "sample_weight")

    def get_X_y_data(self, dataset="main"):
        """Features, target and sample weights of a split's active rows, in ascending order.

        Returns
        -------
        tuple or None
            ``(X, y, sample_weight)``: X two-dimensional, y and sample_weight one-dimensional
            (sample_weight None without a sample-weight column); None for an unknown split.
            The arrays are read-only: while a reader still holds a split's arrays, the next read
            of that split, the data set unchanged, hands out the same ones. To write into one,
            shuffle it in place or hand it to a library that writes (``torch.from_numpy``), take
            its ``.copy()``.

        Raises
        ------
        ValueError
            When a model input is a "date" column: models take numbers, not dates; when the
            target is missing in any row of "main", "train" or "test", naming those rows.
        """
        self._refuse_date_inputs()
        if dataset in ("train", "test") and not self.is_splitted():
            return None, None, None
        if dataset == "main":
            rows = self.active_sample_idx
        elif dataset in ("train", "test"):
            rows = self.train_idx if dataset == "train" else self.test_idx
        elif dataset in self._extra_data:
            rows = np.arange(len(self._extra_data[dataset]))
        else:
            return None
        # Arrays of the split still held by an earlier reader are that reader's, read-only:
        # handed out again rather than built (and held) once more.
        meta = self._meta
        layout = (tuple(meta.feature_indices), meta.target_feature_index if meta.has_target() else None,
                  meta.sample_weight_index)
        held = held_arrays(self, dataset, layout, rows)
        if held is None:
            return hand_out(self, dataset, layout, rows, self._split_arrays(dataset, rows))
        freed = tuple(array is FREED for array in held)
        if not any(freed):
            return held
        # Only the arrays freed since are built again; one still held is handed out again.
        built = self._split_arrays(dataset, rows, freed)
        return hand_out(self, dataset, layout, rows,
                        tuple(new if anew else old for old, new, anew in zip(held, built, freed)))

    def _split_arrays(self, dataset, rows, build=(True, True, True)):
        # (X, y, sample_weight) of the split, None in the places `build` leaves out.
        build_x, build_y, build_w = build
        if dataset == "main":
            meta, frame = self._meta, self._frame
            y = self._column(frame, self.target_feature_index, rows) if build_y and meta.has_target() else None
            if y is not None:
                self._refuse_missing_target(self.target_feature_name, y, rows)
            X = self._column(frame, self.feature_indices, rows) if build_x and meta.has_features() else None
            w = (self._column(frame, self.sample_weight_index, rows)
                 if build_w and meta.has_sample_weight() else None)
            return X, y, w
        if dataset in ("train", "test"):
            y = self._split_view(rows, "y") if build_y else None
            if y is not None:
                self._refuse_missing_target(self.target_feature_name, y, rows)
            return (self._split_view(rows, "x") if build_x else None, y,
                    self._split_view(rows, "sample_weight") if build_w else None)
        frame = self._extra_data[dataset]
        sample_weight = None
        if build_w and self.sample_weight_index is not None:
            sample_weight = self._column(frame, self.sample_weight_index, rows)
        return (
            self._column(frame, self.feature_indices, rows) if build_x else None,
            self._column(frame, self.target_feature_index, rows) if build_y else None,
            sample_weight,
        )

    def _refuse_date_inputs(self):
        meta = self._meta
        dates = [name for name, kind in zip(meta.feature_names, meta.feature_types) if kind == DATE]
        if dates:
            raise ValueError(
                f"The feature {dates[0]!r} holds dates, and models take numbers: make it inactive with "
                f"set_inactive_features([{dates[0]!r}]) (it stays available for slicing and exploration), "
                "or add numbers derived from it as a column of their own."
            )

    def get_active_sample_idx(self, dataset="main"):
        if dataset == "main":
            return self.main_idx
        if dataset == "train":
            return self.train_idx
        if dataset == "test":
            return self.test_idx
        if dataset in self._extra_data:
            return np.arange(len(self._extra_data[dataset]))
        raise ValueError("dataset " + str(dataset) + " not available.")

    def get_active_feature_idx(self):
        """Column positions of the model inputs (the same as `feature_indices`)."""
        return self.feature_indices

    def get_data(self, dataset="main", active_sample=False, active_feature=False, features=None):
        """Processed values of every column of a split, "date" and "numerical" columns read as
        dates and numbers (unreadable values become missing).

        ``active_sample`` keeps the split's active rows; ``active_feature`` keeps the model
        inputs' columns, in the order of `feature_names`. ``features``, names of columns, reads
        those columns alone: every other column keeps its place and holds None (NaN when the
        columns read are all numbers), so a large table is not turned into objects for columns
        nobody reads.
        """
        source, rows = self._rows_source(dataset, active_sample)
        if features is not None:
            return self._some_columns(source, features, active_feature, rows)
        values = typed_rows(source, rows, self.all_feature_types)
        if active_feature:
            names = self.all_feature_names
            values = values[:, [names.index(name) for name in self.feature_names]]
        return values

    def _rows_source(self, dataset, active_sample):
        """(the held read-only frame `get_data` reads the split `dataset` from, the positions of
        the split's active rows in it with `active_sample`, else None)."""
        if dataset in RESERVED_SPLITS:
            source = self._frame
        elif dataset in self._extra_data:
            source = self._extra_data[dataset]
        else:
            raise ValueError(str(dataset) + " not found.")
        rows = None
        if active_sample:
            # The rows first: the columns are read and converted for those rows alone.
            rows = np.asarray(self.get_active_sample_idx(dataset=dataset), dtype=np.intp)
        return source, rows

    def get_raw_data(self, dataset="main"):
        """Raw values of a split, every row as set (inactive rows included); None for an
        unknown split or a split that was never set."""
        if dataset == "main":
            return None if self._raw_data is None else self._raw_data.to_numpy()
        if dataset in ("train", "test"):
            stored = self.raw_train_idx if dataset == "train" else self.raw_test_idx
            if stored is None:
                return None
            return self._raw_data.iloc[stored].to_numpy()
        if dataset in self._raw_extra_data:
            return self._raw_extra_data[dataset].to_numpy()
        return None

    def _some_columns(self, source, features, active_feature, rows=None):
        """`get_data` of the columns named in `features`, of the given `rows` (all by default)."""
        names = self.all_feature_names
        part, positions = self._columns_part(source, features, rows)
        n_rows = len(source) if rows is None else len(rows)
        values = np.full((n_rows, len(names)), None if part.dtype == object else np.nan, dtype=part.dtype)
        values[:, positions] = part
        if active_feature:
            values = values[:, [names.index(name) for name in self.feature_names]]
        return values

    def _columns_part(self, source, features, rows=None):
        """The columns named in `features` alone, of `rows`, typed as `get_data` holds them in its
        full rows (objects, or floats holding NaN in the columns not read), and their positions."""
        names, types = self.all_feature_names, self.all_feature_types
        wanted = set(listed_names(features))
        positions = [i for i, name in enumerate(names) if name in wanted]
        part = source.iloc[:, positions]
        if rows is not None:
            # Few of the columns: theirs are the only rows taken; else the rows of all, then the columns.
            part = part.iloc[rows] if 2 * len(positions) <= source.shape[1] else source.iloc[rows, positions]
        part = part.to_numpy(copy=True)
        if any(types[i] == DATE for i in positions) and part.dtype != object:
            part = part.astype(object)
        for j, i in enumerate(positions):
            if types[i] == DATE or (types[i] == NUMERICAL and part.dtype == object
                                    and source.dtypes.iloc[i].kind not in "biuf"):
                part[:, j] = typed_values(part[:, j], types[i])
        if part.dtype != object:
            part = part.astype(np.result_type(part.dtype, float), copy=False)
        return part, positions

    def _active_columns(self, dataset, features):
        """The columns named in `features` of a split's active rows, as `get_data(dataset,
        active_sample=True, features=features)` holds them but without the columns it leaves
        empty: (values, their column positions, the number of columns of the full rows)."""
        if dataset in RESERVED_SPLITS:
            source = self._frame
        elif dataset in self._extra_data:
            source = self._extra_data[dataset]
        else:
            raise ValueError(str(dataset) + " not found.")
        rows = np.asarray(self.get_active_sample_idx(dataset=dataset), dtype=np.intp)
        part, positions = self._columns_part(source, features, rows)
        return part, positions, len(self.all_feature_names)

    def get_data_list(self):
        standard = list(RESERVED_SPLITS) if self.is_splitted() else ["main"]
        return standard + self.get_extra_data_list()

    # --- what the store's calls read and set (`vantor.data.stored_datasets.DataSetContainer`) ---

    def _held_frames(self):
        self._refuse_reshaped_frames()
        return HeldFrames(self._raw_data, self._data, self._protected_data, self._raw_extra_data,
                          self._extra_data, self._protected_extra_data)

    def _data_splits(self):
        # Each split's active rows: what a model fitted or scored on that split sees. Asked by a
        # registration right after `_held_frames` refused frames changed in place: not checked again.
        n_rows = (self._raw_frame() if self._data is None else self._data).shape[0]
        splits = self._meta.active_row_counts(n_rows)
        splits.update((name, len(rows)) for name, rows in self._extra_data.items())
        return splits

    def _install_stored(self, name, frames, meta, load_preprocessing):
        self._set_name(name=name)
        if "raw-data" in frames:
            # Installed without typing its columns: the stored meta information replaces the
            # fresh one right after.
            self._reset_all()
            # A version registered before nullable columns were read as NumPy kinds is read so too.
            self._raw_data = numpy_kinds(frames["raw-data"])
            self._random_state = None
            self._set_data()
        if "protected-data" in frames:
            self.set_protected_data(data=frames["protected-data"])
        for split, rows in frames.get("raw-extra-data", []):
            self._set_raw_extra_data(name=split, data=rows)
        for split, rows in frames.get("protected-extra-data", []):
            self.set_protected_extra_data(name=split, data=rows)
        self._set_meta_info(meta_info=meta)
        if load_preprocessing is not None:
            load_preprocessing()
        processed = frames["data"]
        self._set_data(data=self._raw_data if processed is frames.get("raw-data") else numpy_kinds(processed))
        columns = list(processed.columns)
        for split, rows in frames.get("extra-data", []):
            # A processed split keeps the processed frame's columns, in its order.
            self._set_extra_data(name=split, data=rows if list(rows.columns) == columns else rows[columns])

    # --- extra splits and protected data -----------------------------------------------------

    def _raw_frame(self):
        if self._raw_data is None:
            raise EmptyDataset("The data set holds no data: load data first.")
        return self._raw_data

    def _set_raw_extra_data(self, name, data):
        """Add a raw extra split without preprocessing it."""
        if name in self._raw_extra_data or name in RESERVED_SPLITS:
            raise ValueError("This name is already in use.")
        if not isinstance(data, (pd.DataFrame, np.ndarray)):
            raise TypeError(_NO_FORMAT)
        columns = list(self._raw_frame().columns)
        if isinstance(data, pd.DataFrame):
            if list(data.columns) != columns:
                raise ValueError(_INCONSISTENT)
            frame = numpy_kinds(data.reset_index(drop=True))
        else:
            if data.ndim != 2:
                raise ValueError(f"Expected a two-dimensional array, got an array of shape {data.shape}.")
            if data.shape[1] != len(columns):
                raise ValueError(_INCONSISTENT)
            frame = pd.DataFrame(data, columns=columns, copy=True)
        self._raw_extra_data[name] = hold_read_only(frame)
        self._set_extra_data()

    @changes_state
    def set_raw_extra_data(self, name, data):
        """Add an extra split of further rows with the raw data's columns, and preprocess it
        (and every other extra split) the way the main rows were preprocessed."""
        self._set_raw_extra_data(name=name, data=data)
        hook = getattr(self, "_preprocess_data", None)
        if hook is not None:
            hook()

    def _set_extra_data(self, name=None, data=None):
        if name is None or data is None:
            self._extra_data = dict(self._raw_extra_data)
            return
        held = (self._raw_extra_data.get(name), self._extra_data.get(name))
        data = self._held_original(data, *held)
        self._extra_data[name] = data if any(data is frame for frame in held) else hold_read_only(data)

    def _protected_frame(self, data, n_rows):
        if isinstance(data, pd.DataFrame):
            if len(data) != n_rows:
                raise ValueError(_PROTECTED_ROWS)
            return hold_read_only(numpy_kinds(data.reset_index(drop=True)))
        if isinstance(data, np.ndarray):
            if len(data) != n_rows:
                raise ValueError(_PROTECTED_ROWS)
            if data.ndim != 2:
                raise ValueError(f"Expected a two-dimensional array, got an array of shape {data.shape}.")
            columns = ["Protected-X" + str(i + 1) for i in range(data.shape[1])]
            return hold_read_only(pd.DataFrame(data, columns=columns, copy=True))
        raise TypeError(_NO_FORMAT)

    @changes_state
    def set_protected_data(self, data):
        """Set protected columns (such as demographic attributes), one row per raw row."""
        if not isinstance(data, (pd.DataFrame, np.ndarray)):
            raise TypeError(_NO_FORMAT)
        self._protected_data = self._protected_frame(data, len(self._raw_frame()))

    @changes_state
    def set_protected_extra_data(self, name, data):
        """Set the protected columns of an extra split, one row per row of the split."""
        if name not in self._raw_extra_data:
            raise ValueError("This group of data does not exist.")
        self._protected_extra_data[name] = self._protected_frame(data, len(self._raw_extra_data[name]))

    @changes_state
    def delete_extra_data(self, name):
        if name in self._raw_extra_data:
            del self._raw_extra_data[name]
            self._protected_extra_data.pop(name, None)
        self._extra_data.pop(name, None)

    @property
    def protected_feature_names(self):
        if self._protected_data is None:
            raise ValueError("No protected data is set: call set_protected_data first.")
        return list(self._protected_data.columns)

    def get_protected_data(self, dataset="main"):
        """Protected values of a split's active rows, in line with `get_X_y_data`."""
        frame, positions = self._protected_rows(dataset)
        return frame.to_numpy()[positions]

    def _protected_rows(self, dataset="main"):
        """(the held read-only frame of protected columns a split's rows come from, the positions
        of the split's active rows in it): `get_protected_data` is the frame's values at them."""
        frame = None
        if dataset in RESERVED_SPLITS:
            if self._protected_data is None:
                raise ValueError("No protected data is set: call set_protected_data first.")
            frame = self._protected_data
        elif dataset in self._raw_extra_data:
            if dataset not in self._protected_extra_data:
                raise ValueError(f"The extra split {dataset} has no protected data.")
            frame = self._protected_extra_data[dataset]
        positions = self.get_active_sample_idx(dataset=dataset)
        if frame is None:
            raise ValueError(str(dataset) + " not found.")
        return frame, positions

