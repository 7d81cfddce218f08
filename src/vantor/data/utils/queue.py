"""What the data set's step queues (preprocessing, feature engineering) share: the columns with
a role, the meta information rebuilt for a frame whose columns changed, and their status files."""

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
        for step in self._pending_steps + self._executed_steps:
            step["test_obj"].dataset = self._dataset

    def reset(self):
        """Forget every step and give the data set back the meta information it had before the
        first run (the frames are the caller's business)."""
        self._pending_steps = []
        self._executed_steps = []
        if self._raw_meta_info is not None:
            self._dataset._set_meta_info(meta_info=self._raw_meta_info)

    for member in (__init__, _queue, get_status, save, load, reset):
        setattr(cls, member.__name__, member)
    return cls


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


def rebuild_meta_info(dataset, frame, retyped=None):
    """A meta information for ``frame``: kept columns keep their roles, new columns are active
    without a role; each split keeps its active rows.

    New columns are typed from their values, and so are the kept columns named in ``retyped``
    (every column when it is None); the other kept columns keep their type, one the user set
    included.
    """
    current = dataset.meta_info
    known = current.features_to_dict()
    features = {}
    for position, name in enumerate(frame.columns):
        if name in known and retyped is not None and name not in retyped:
            record = dict(known[name], id=position)
        elif name in known:
            record = dict(known[name], id=position, type=check_type(frame.iloc[:, [position]])[0][0])
        else:
            kind = check_type(frame.iloc[:, [position]])[0][0]
            record = Feature(id=position, name=name, type=kind).to_dict()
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
