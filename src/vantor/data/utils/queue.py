"""What the data set's step queues (preprocessing, feature engineering) share: the columns with
a role, the meta information rebuilt for a frame whose columns changed, and their status files."""

import copy

import dill

from vantor.data.meta_info import DataMetaInfo, Feature
from vantor.data.utils.checks import check_type
from vantor.utils.helper import dump_replacing


def queue_class(cls):
    """Class decorator giving a step queue (queues have no base class) its state and status:
    the data set it is bound to, the raw meta information, the pending and the executed step
    records, and `get_status`, `save`, `load` and `reset`."""

    def __init__(self, dataset):
        self._dataset = dataset
        self._raw_meta_info = None
        self._pending_steps = []
        self._executed_steps = []
        self._rows_after_run = None

    def _queue(self, name, step_class, arguments):
        self._pending_steps.append(step_record(name, step_class, self._dataset, arguments))

    def get_status(self):
        """The raw meta information and the pending and executed step records (the live lists)."""
        return {
            "raw_meta_info": self._raw_meta_info,
            "pending_steps": self._pending_steps,
            "executed_steps": self._executed_steps,
        }

    def save(self, path_or_buf):
        """Write the queue's status to the file ``path_or_buf`` with dill. The file is replaced
        only once the dump is complete, so a failing dump leaves an existing file intact."""
        dump_replacing(self.get_status(), path_or_buf)

    def load(self, path_or_buf):
        """Read a status written by `save` from the file ``path_or_buf``; its steps are bound to
        this queue's data set, whose frames and meta information are not touched.

        Loading unpickles the file with dill, which runs code from it: load only a file you name
        and trust.
        """
        with open(path_or_buf, "rb") as stream:
            status = dill.load(stream)
        self._raw_meta_info = status["raw_meta_info"]
        self._pending_steps = status["pending_steps"]
        self._executed_steps = status["executed_steps"]
        self._rows_after_run = None
        for step in self._pending_steps + self._executed_steps:
            step["test_obj"].dataset = self._dataset

    def _ran(self):
        """Note the rows the data set holds once a run installed its frames: a reset keeps a
        split or inactive rows set after that."""
        self._rows_after_run = row_lists(self._dataset.meta_info)

    def reset(self):
        """Forget every step and give the data set back the meta information it had before the
        first run (the frames are the caller's business): its columns, types and roles. The
        rows stay those the data set holds when a split or inactive rows were set after the
        run; the run itself changed no row."""
        self._pending_steps = []
        self._executed_steps = []
        if self._raw_meta_info is None:
            return
        meta = self._raw_meta_info
        held, after = row_lists(self._dataset.meta_info), self._rows_after_run
        if after is None or any(now is not then for now, then in zip(held, after)):
            meta = copy.deepcopy(meta)
            set_row_lists(meta, held)
        self._dataset._set_meta_info(meta_info=meta)

    def forget(self):
        """Forget every step, pending and executed, leaving the data set as it is: its rows were
        replaced by new ones, which no step of the former rows is fitted on or queued for."""
        self._raw_meta_info = None
        self._pending_steps = []
        self._executed_steps = []
        self._rows_after_run = None

    for member in (__init__, _queue, get_status, save, load, _ran, reset, forget):
        setattr(cls, member.__name__, member)
    return cls


def row_lists(meta):
    """The five row lists of a meta information: train and test rows, inactive main, train and test rows."""
    return (meta.raw_train_idx, meta.raw_test_idx, meta.inactive_sample_idx, meta.inactive_sample_idx_train,
            meta.inactive_sample_idx_test)


def set_row_lists(meta, lists):
    train, test, inactive, inactive_train, inactive_test = lists
    meta.set_train_idx(train)
    meta.set_test_idx(test)
    meta.set_inactive_sample_idx(inactive)
    meta.set_inactive_sample_idx_train(inactive_train)
    meta.set_inactive_sample_idx_test(inactive_test)


def step_record(name, step_class, dataset, arguments):
    """The record of a queued step: its kind, the unfitted step over ``dataset``, and the queue
    operation's arguments (``arguments``, its ``locals()``, without the queue itself)."""
    kwargs = {key: value for key, value in arguments.items() if key != "self"}
    return {"name": name, "test_obj": step_class(dataset=dataset), "kwargs": kwargs}


def role_columns(dataset):
    """Names of the target, sample-weight, prediction and predicted-probability columns."""
    roles = [dataset.target_feature_name, dataset.sample_weight_name, dataset.prediction_name]
    proba = dataset.prediction_proba_name
    roles += list(proba) if isinstance(proba, (list, tuple)) else [proba]
    return {name for name in roles if name is not None}


def rebuild_meta_info(dataset, frame, retyped=None, sources=None):
    """A meta information for ``frame``: kept columns keep their roles, new columns are active
    without a role, unless made from an inactive column; each split keeps its active rows.

    New columns are typed from their values, and so are the kept columns named in ``retyped``
    (every column when it is None); the other kept columns keep their type, one the user set
    included. ``sources`` maps a new column to the columns it was made from: one of them
    inactive (a protected attribute left out of the inputs) makes the new column inactive.
    """
    current = dataset.meta_info
    known = current.features_to_dict()
    inactive = {name for name, record in known.items() if not record.get("active", True)}
    features = {}
    for position, name in enumerate(frame.columns):
        if name in known and retyped is not None and name not in retyped:
            record = dict(known[name], id=position)
        elif name in known:
            record = dict(known[name], id=position, type=check_type(frame.iloc[:, [position]])[0][0])
        else:
            kind = check_type(frame.iloc[:, [position]])[0][0]
            made_from = (sources or {}).get(name, ())
            active = not any(source in inactive for source in made_from)
            record = Feature(id=position, name=name, type=kind, active=active).to_dict()
        features[name] = record
    # An unsplit data set must stay unsplit: empty row lists would count as a split.
    splitted = dataset.is_splitted()
    return DataMetaInfo(
        name=current.name,
        description=current.description,
        tags=current.tags,
        features=features,
        task_type=dataset.task_type,
        train_idx=list(dataset.train_idx) if splitted else None,
        test_idx=list(dataset.test_idx) if splitted else None,
        inactive_sample_idx=dataset.inactive_sample_idx,
        version=dataset.version,
    )
