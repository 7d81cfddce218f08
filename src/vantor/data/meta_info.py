"""Meta information of a data set: one column record per column, roles, task type and rows.

`Feature` records one column (position, name, type, activity, roles); `DataMetaInfo` holds
one record per column in column order and answers every question about the columns from the
records. The lists of the model inputs (their names, positions and types, by type too) are
derived once per state of the meta information and its records, which each of their changing
calls moves, and handed out as new lists. The rows of the
splits are stored as `PositionList`s, which read back ascending without converting and
sorting the list each time.
"""

import itertools
import json
import weakref
from collections import OrderedDict

import numpy as np

from vantor.utils.constants import CATEGORICAL, CLASSIFICATION, DATE, MIXED, NUMERICAL, REGRESSION
from vantor.utils.state import changes_state, stamp_of

FEATURE_TYPES = (NUMERICAL, CATEGORICAL, MIXED, DATE)

_ROLES = ("target", "sample_weight", "prediction", "prediction_proba")


class PositionList(list):
    """A list of row positions (what the meta information stores and writes to its file) that
    keeps its distinct positions in ascending order as an integer array.

    Every read of a split's rows wants them ascending, as an array; turning a list of a million
    Python integers back into one, and sorting it, costs many times the read. The array (about
    a fifth of the list's memory) is read-only and dropped by any change made to the list in
    place, so it always holds the list's values. A copy or a pickle is a plain list.
    """

    __slots__ = ("_ascending",)

    def __init__(self, positions):
        array = np.array(positions, dtype=int)
        super().__init__(array.tolist())
        ascending = _sorted_distinct(array)
        del array
        ascending.flags.writeable = False
        self._ascending = ascending

    def __reduce__(self):
        return list, (list(self),)

    def sorted_distinct(self):
        """The distinct positions, ascending, as a read-only integer array."""
        if self._ascending is None:
            array = _sorted_distinct(np.asarray(self, dtype=int))
            array.flags.writeable = False
            self._ascending = array
        return self._ascending

    def _changed(self):
        self._ascending = None

    # Each change in place drops the array.
    def __setitem__(self, key, value):
        self._changed()
        super().__setitem__(key, value)

    def __delitem__(self, key):
        self._changed()
        super().__delitem__(key)

    def __iadd__(self, other):
        self._changed()
        return super().__iadd__(other)

    def __imul__(self, times):
        self._changed()
        return super().__imul__(times)

    def append(self, value):
        self._changed()
        super().append(value)

    def extend(self, values):
        self._changed()
        super().extend(values)

    def insert(self, index, value):
        self._changed()
        super().insert(index, value)

    def pop(self, index=-1):
        self._changed()
        return super().pop(index)

    def remove(self, value):
        self._changed()
        super().remove(value)

    def reverse(self):
        self._changed()
        super().reverse()

    def sort(self, *, key=None, reverse=False):
        self._changed()
        super().sort(key=key, reverse=reverse)

    def clear(self):
        self._changed()
        super().clear()


def position_array(positions):
    """`positions` (a list, a `PositionList`, an array or None) as an integer array, in order."""
    return np.asarray([] if positions is None else positions, dtype=int)


def sorted_distinct_positions(positions):
    """The distinct values of `positions` (as `position_array` takes them), ascending."""
    if isinstance(positions, PositionList):
        return positions.sorted_distinct()
    return _sorted_distinct(position_array(positions))


def _sorted_distinct(array):
    if np.all(array[1:] > array[:-1]):
        return array
    low, high = array.min(), array.max()
    if low >= 0 and high < 8 * len(array) + 1024:
        # A shuffled split of a frame's rows: a mark per row, read back in order, costs a third
        # of a sort and drops repeats on the way.
        marks = np.zeros(high + 1, dtype=bool)
        marks[array] = True
        return np.flatnonzero(marks)
    # A sort, with the distinct-value pass of np.unique (many times the sort's cost) only when
    # the sorted positions repeat one.
    array = np.sort(array)
    if not np.all(array[1:] > array[:-1]):
        array = np.unique(array)
    return array


def positions_without(first, second, copy=True):
    """Sorted distinct positions of ``first`` that are not in ``second``; None counts as empty.
    Without `copy`, the result may be the read-only array of ``first``'s positions itself (for a
    caller that only reads it)."""
    first = sorted_distinct_positions(first)
    second = position_array(second)
    if second.size == 0:
        return first.copy() if copy else first
    return first[np.isin(first, second, invert=True)]


# How many times a column record was changed in this process: a record changed by its own call
# (not through its meta information's) makes the views of every meta information anew.
_record_writes = itertools.count()
_RECORD_WRITES = [0]


def _record_written():
    _RECORD_WRITES[0] = next(_record_writes) + 1


class Feature:
    """Record of one column: its position, name, type, activity and roles.

    The record checks its type only when the type is changed with `set_type`; the constructor
    stores what it is given. Keeping the roles of different columns apart is the business of
    `DataMetaInfo`.
    """

    def __init__(
        self,
        id,
        name,
        type,
        active=True,
        target=False,
        sample_weight=False,
        prediction=False,
        prediction_proba=False,
    ):
        self._id = id
        self._name = name
        self._type = type
        self._active = active
        self._target = target
        self._sample_weight = sample_weight
        self._prediction = prediction
        self._prediction_proba = prediction_proba

    @property
    def id(self):
        return self._id

    @property
    def name(self):
        return self._name

    @property
    def type(self):
        return self._type

    def is_active(self):
        return self._active

    def is_target(self):
        return self._target

    def is_sample_weight(self):
        return self._sample_weight

    def is_prediction(self):
        return self._prediction

    def is_prediction_proba(self):
        return self._prediction_proba

    def is_feature(self):
        """Whether the column is a model input: active and holding none of the four roles."""
        if not self.is_active():
            return False
        if self.is_target() or self.is_prediction_proba() or self.is_prediction() or self.is_sample_weight():
            return False
        return True

    def is_numerical(self):
        return self._type == NUMERICAL

    def is_categorical(self):
        return self._type == CATEGORICAL

    def is_mixed(self):
        return self._type == MIXED

    def to_dict(self, light=True):
        """The record as a new mapping whose keys are the constructor's keywords."""
        return {
            "id": self._id,
            "name": self._name,
            "type": self._type,
            "active": self._active,
            "target": self._target,
            "sample_weight": self._sample_weight,
            "prediction": self._prediction,
            "prediction_proba": self._prediction_proba,
        }

    def set_as_target(self):
        self._active = True
        self._target = True
        _record_written()

    def set_as_sample_weight(self):
        self._active = True
        self._sample_weight = True
        _record_written()

    def set_as_prediction(self):
        self._active = True
        self._prediction = True
        _record_written()

    def set_as_prediction_proba(self):
        self._active = True
        self._prediction_proba = True
        _record_written()

    def remove_as_target(self):
        self._target = False
        _record_written()

    def remove_as_sample_weight(self):
        self._sample_weight = False
        _record_written()

    def remove_as_prediction(self):
        self._prediction = False
        _record_written()

    def remove_as_prediction_proba(self):
        self._prediction_proba = False
        _record_written()

    def remove_all_tags(self):
        self._target = False
        self._sample_weight = False
        self._prediction = False
        self._prediction_proba = False
        _record_written()

    def activate(self):
        self._active = True
        _record_written()

    def deactivate(self):
        self._active = False
        _record_written()

    def set_type(self, type_value):
        """Change the column's type to "numerical", "categorical", "mixed" or "date"."""
        if type_value not in FEATURE_TYPES:
            raise ValueError("Invalid feature type, must be numerical, categorical, mixed, or date")
        self._type = type_value
        _record_written()


def listed_names(features):
    """The column names `features` lists: one name given as text (or any single label that is no
    collection) is a list of that one name, never a collection of its characters."""
    if isinstance(features, (str, bytes)) or not hasattr(features, "__iter__"):
        return [features]
    return features


def _conflict_message(held, wanted):
    return (
        f"This feature is already assigned to be {held}.Please reset {held} to be None or another "
        f"feature before setting it as {wanted} feature."
    )


# For each role: the record query of every role a new holder must not have, in the order the
# conflicts are looked for.
_CONFLICT_ORDER = {
    "target": ("prediction", "prediction_proba", "sample_weight"),
    "sample_weight": ("prediction", "prediction_proba", "target"),
    "prediction": ("sample_weight", "prediction_proba", "target"),
    "prediction_proba": ("prediction", "sample_weight", "target"),
}


class _InputViews:
    """The names, positions and types of the model inputs (active columns holding no role), in
    column order, as tuples: each view hands out a list of its own."""

    __slots__ = ("names", "indices", "types")

    def __init__(self, inputs):
        self.names = tuple(key for key, _ in inputs)
        self.indices = tuple(record.id for _, record in inputs)
        self.types = tuple(record.type for _, record in inputs)

    def names_of(self, feature_type):
        return [name for name, kind in zip(self.names, self.types) if kind == feature_type]


# Meta information -> ((its stamp, the count of record writes), its `_InputViews` then); kept
# beside the objects, so a copy or a pickle derives its own.
_INPUT_VIEWS = weakref.WeakKeyDictionary()


class DataMetaInfo:
    """Description of a data set's columns, roles, task type, splits and registry fields.

    Built in the names form from ``feature_names`` and ``feature_types`` (the last column
    becomes the target) or, when ``features`` is a dictionary, in the mapping form from column
    records as written by `Feature.to_dict` (the form of the meta-information file).
    """

    def __init__(
        self,
        name=None,
        description=None,
        features=None,
        feature_names=None,
        feature_types=None,
        tags=None,
        train_idx=None,
        test_idx=None,
        inactive_sample_idx=None,
        inactive_sample_idx_train=None,
        inactive_sample_idx_test=None,
        task_type=None,
        version=1,
    ):
        self._name = name
        self._description = description
        self._tags = tags
        self._version = version
        self._raw_train_idx = train_idx
        self._raw_test_idx = test_idx
        self._inactive_sample_idx = inactive_sample_idx
        self._inactive_sample_idx_train = inactive_sample_idx_train
        self._inactive_sample_idx_test = inactive_sample_idx_test
        self._task_type = task_type
        if isinstance(features, dict):
            self._init_from_dict(features)
        else:
            self._init_from_scratch(feature_names, feature_types)

    def _clear_columns(self):
        self._features = OrderedDict()
        self._target_feature = None
        self._sample_weight_feature = None
        self._prediction_feature = None
        self._prediction_proba_feature = None

    def _init_from_dict(self, features):
        self._clear_columns()
        for key, entry in features.items():
            if entry["sample_weight"]:
                self._sample_weight_feature = key
            if entry["target"]:
                self._target_feature = key
            if entry["prediction"]:
                self._prediction_feature = key
            if entry["prediction_proba"]:
                self._prediction_proba_feature = key
            self._features[key] = Feature(**entry)

    def _init_from_scratch(self, feature_names, feature_types):
        if feature_names is None or feature_types is None:
            raise ValueError("feature_names and feature_types are needed when features is no mapping.")
        feature_names = list(feature_names)
        if not feature_names:
            raise ValueError("feature_names is empty: a data set needs at least one column.")
        self._clear_columns()
        for position, (name, type_value) in enumerate(zip(feature_names, feature_types)):
            self._features[name] = Feature(id=position, name=str(name), type=str(type_value))
        self.set_target_feature(feature_names[-1])

    # --- lookups -----------------------------------------------------------------------------

    def _validate_feature_name_(self, feature_name):
        names = self.all_feature_names
        if feature_name not in names:
            shown = ", ".join(repr(name) for name in names[:20]) + (", ..." if len(names) > 20 else "")
            raise ValueError(f"Invalid feature name: {feature_name!r} is no column of the data set, whose columns "
                             f"are {shown}. Name one of them, or load a frame that holds {feature_name!r}.")

    def get_feature(self, name):
        self._validate_feature_name_(name)
        return self._features[name]

    def is_regression(self):
        return self._task_type == REGRESSION

    def is_classification(self):
        return self._task_type == CLASSIFICATION

    # --- stored values -----------------------------------------------------------------------

    @property
    def name(self):
        return self._name

    @property
    def version(self):
        return self._version

    @property
    def description(self):
        return self._description

    @property
    def tags(self):
        return self._tags

    @property
    def task_type(self):
        return self._task_type

    @property
    def features(self):
        return self._features

    @property
    def raw_train_idx(self):
        return self._raw_train_idx

    @property
    def raw_test_idx(self):
        return self._raw_test_idx

    @property
    def inactive_sample_idx(self):
        return self._inactive_sample_idx

    @property
    def inactive_sample_idx_train(self):
        return self._inactive_sample_idx_train

    @property
    def inactive_sample_idx_test(self):
        return self._inactive_sample_idx_test

    def active_rows(self, split, n_rows=None, copy=True):
        """The active row positions, ascending, of "main" (a frame of `n_rows` rows), "train" or
        "test": the split's rows but its inactive ones; without `copy`, possibly a read-only
        array the meta information keeps (for a caller that only reads it)."""
        if split == "main":
            return positions_without(np.arange(n_rows), self._inactive_sample_idx, copy)
        if split == "train":
            return positions_without(self._raw_train_idx, self._inactive_sample_idx_train, copy)
        return positions_without(self._raw_test_idx, self._inactive_sample_idx_test, copy)

    def active_row_counts(self, n_rows):
        """The number of `active_rows` of "main" (a frame of `n_rows` rows) and, once the rows
        are split, of "train" and "test"."""
        splits = ("main", "train", "test") if self._raw_train_idx is not None and self._raw_test_idx is not None \
            else ("main",)
        return {split: int(self.active_rows(split, n_rows).shape[0]) for split in splits}

    # --- column views ------------------------------------------------------------------------

    def _inputs(self):
        """(name, record) of each model input, in the order its views list them."""
        return [(key, record) for key, record in self._features.items() if record.is_feature()]

    def _views(self):
        """The model inputs' views (`_InputViews`) of the records as they are: derived once per
        state of the meta information (its stamp, which every changing call moves) and of its
        records (each record's changing call is counted)."""
        stamp = (stamp_of(self), _RECORD_WRITES[0])
        found = _INPUT_VIEWS.get(self)
        if found is None or found[0] != stamp:
            found = (stamp, _InputViews(self._inputs()))
            _INPUT_VIEWS[self] = found
        return found[1]

    @property
    def all_feature_names(self):
        return list(self._features.keys())

    @property
    def all_feature_types(self):
        return [record.type for record in self._features.values()]

    @property
    def feature_indices(self):
        return list(self._views().indices)

    @property
    def feature_names(self):
        return list(self._views().names)

    @property
    def feature_types(self):
        return list(self._views().types)

    @property
    def feature_names_numerical(self):
        return self._views().names_of(NUMERICAL)

    @property
    def feature_names_categorical(self):
        return self._views().names_of(CATEGORICAL)

    @property
    def feature_names_mixed(self):
        return self._views().names_of(MIXED)

    # --- role views --------------------------------------------------------------------------

    @property
    def target_feature_name(self):
        return self._target_feature

    def _target_record(self):
        if self._target_feature is None:
            names = self.all_feature_names
            shown = ", ".join(repr(name) for name in names[:20]) + (", ..." if len(names) > 20 else "")
            raise ValueError("The data set has no target, and this step learns or scores one: "
                             + (f"set it with set_target(name), naming one of its columns ({shown})." if names
                                else "it holds no columns yet; load data, then set its target."))
        return self.get_feature(self._target_feature)

    @property
    def target_feature_index(self):
        return self._target_record().id

    @property
    def target_feature_type(self):
        return self._target_record().type

    @property
    def sample_weight_name(self):
        return self._sample_weight_feature

    @property
    def sample_weight_index(self):
        if not self.has_sample_weight():
            return None
        return self.get_feature(self._sample_weight_feature).id

    @property
    def prediction_name(self):
        return self._prediction_feature

    @property
    def prediction_proba_name(self):
        return self._prediction_proba_feature

    def has_features(self):
        return len(self._views().indices) > 0

    def has_target(self):
        return self._target_feature is not None

    def has_sample_weight(self):
        return self._sample_weight_feature is not None

    def has_prediction(self):
        return self._prediction_feature is not None

    def has_prediction_proba(self):
        return self._prediction_proba_feature is not None

    # --- plain setters -----------------------------------------------------------------------

    @changes_state
    def set_name(self, name):
        self._name = name

    @changes_state
    def set_version(self, version):
        self._version = version

    @changes_state
    def set_description(self, description):
        self._description = description

    @changes_state
    def set_tags(self, tags):
        self._tags = tags

    @changes_state
    def set_version_record(self, description, tags, version):
        """Set what a registered version records (its description, tags and number) at once;
        the record held before, as (description, tags, version)."""
        before = (self._description, self._tags, self._version)
        self._description, self._tags, self._version = description, tags, version
        return before

    @changes_state
    def set_train_idx(self, train_idx):
        self._raw_train_idx = train_idx

    @changes_state
    def set_test_idx(self, test_idx):
        self._raw_test_idx = test_idx

    @changes_state
    def set_inactive_sample_idx(self, inactive_sample_idx):
        self._inactive_sample_idx = inactive_sample_idx

    @changes_state
    def set_inactive_sample_idx_train(self, inactive_sample_idx_train):
        self._inactive_sample_idx_train = inactive_sample_idx_train

    @changes_state
    def set_inactive_sample_idx_test(self, inactive_sample_idx_test):
        self._inactive_sample_idx_test = inactive_sample_idx_test

    @changes_state
    def set_task_type(self, task):
        self._task_type = task

    @changes_state
    def set_feature_type(self, feature, feature_type):
        self.get_feature(feature).set_type(feature_type)

    # --- activity ----------------------------------------------------------------------------

    @changes_state
    def set_active_features(self, features):
        """Activate the listed columns and deactivate every other one, role columns included.
        One name given as text is that one column."""
        features = listed_names(features)
        for key, record in self._features.items():
            if key in features:
                record.activate()
            else:
                record.deactivate()

    @changes_state
    def set_inactive_features(self, features):
        """Deactivate the listed columns and activate every other one.

        The target and the sample-weight column cannot be listed. One name given as text is
        that one column.
        """
        features = listed_names(features)
        if self._target_feature in features:
            raise RuntimeError("Cannot set target feature as inactive features")
        if self._sample_weight_feature in features:
            raise RuntimeError("Cannot set sample_weight feature as inactive features")
        for key, record in self._features.items():
            if key in features:
                record.deactivate()
            else:
                record.activate()

    # --- roles -------------------------------------------------------------------------------

    def _move_role(self, role, feature):
        """Give ``role`` to the column ``feature`` (None: to no column).

        The new holder is checked before the former one is released, so a refused call leaves
        every role where it was.
        """
        if feature is not None:
            for other in _CONFLICT_ORDER[role]:
                if getattr(self.get_feature(feature), "is_" + other)():
                    raise ValueError(_conflict_message(other, role))
        field = "_" + role + "_feature"
        current = getattr(self, field)
        if current is not None:
            getattr(self.get_feature(current), "remove_as_" + role)()
            setattr(self, field, None)
        if feature is None:
            return
        getattr(self.get_feature(feature), "set_as_" + role)()
        setattr(self, field, feature)

    @changes_state
    def set_target_feature(self, feature):
        """Make ``feature`` the target (None: no target) and derive the task type from it."""
        self._move_role("target", feature)
        if feature is None:
            return
        target_type = self._features[feature].type
        if target_type == NUMERICAL:
            self._task_type = REGRESSION
        elif target_type == CATEGORICAL:
            self._task_type = CLASSIFICATION

    @changes_state
    def set_sample_weight(self, feature):
        self._move_role("sample_weight", feature)

    @changes_state
    def set_prediction(self, feature):
        self._move_role("prediction", feature)

    @changes_state
    def set_prediction_proba(self, feature):
        self._move_role("prediction_proba", feature)

    # --- mapping and file form ---------------------------------------------------------------

    def features_to_dict(self):
        return {key: record.to_dict() for key, record in self._features.items()}

    def to_dict(self):
        """The meta information as the mapping written to its JSON file, keys in file order."""
        return {
            "name": self._name,
            "description": self._description,
            "tags": self._tags,
            "version": self._version,
            "features": self.features_to_dict(),
            "feature_names": self.all_feature_names,
            "feature_types": self.all_feature_types,
            "train_idx": self.raw_train_idx,
            "test_idx": self.raw_test_idx,
            "inactive_sample_idx": self.inactive_sample_idx,
            "inactive_sample_idx_train": self.inactive_sample_idx_train,
            "inactive_sample_idx_test": self.inactive_sample_idx_test,
            "task_type": self.task_type,
        }

    @classmethod
    def from_json(cls, path):
        """Read a meta-information file back into a new `DataMetaInfo`."""
        with open(path, "r", encoding="utf-8") as handle:
            content = json.load(handle)
        content.pop("digests", None)  # of the files a registered version keeps beside it
        content.pop("identity", None)  # of the rows, the data set's own
        content.pop("identity_digest", None)  # of that identity with the files' digests
        return DataMetaInfo(**content)

    def _repr_html_(self):
        return self.to_dict()


# The public methods of the meta information that leave it as it was; every other public method
# changes it and carries `@changes_state`, stamping it as changed (`vantor.utils.state`). A test
# holds the class to the two.
META_INFO_READS = frozenset({
    "get_feature", "is_regression", "is_classification", "has_features", "has_target", "has_sample_weight",
    "has_prediction", "has_prediction_proba", "features_to_dict", "to_dict", "active_rows",
    "active_row_counts",
})
