"""The model zoo: several models trained, scored and ranked on one data set, and kept as
registered models in the tracking store."""

import datetime
import functools
import json
import os
import re
import time
import uuid

import dill
import numpy as np
import pandas as pd
from vantor.utils.progress_bars import tqdm

from vantor.data.fitted_checks import (check_fitted_on, check_registrable, data_scored_state, scored_state,
                                       stale_scores)
from vantor.exceptions import DatasetNotSplitted, ModelNotSupported
from vantor.models.base import ModelBase, columns_named
from vantor.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRICS,
    REGRESSION,
    REGRESSION_METRICS,
    VANTOR_DATASET_TAG,
    VANTOR_MODEL_TAG,
)
from vantor.utils.mlflow import (REGISTERING_TAG, StoreBinding, get_mlflow_config, is_inside, log_run_file,
                                 reads_store, registering_mark, run_files_folder, staging_folder, writes_store)
from vantor.utils.fit_record import check_record, record_fit
from vantor.utils.filed_versions import note_model_filed
from vantor.utils.interrupts import all_or_nothing, interrupts_held, stood_words, undo_held, undone_words
from vantor.utils.registry import (check_registry_name, check_store_tags, create_version, delete_entry_if_empty,
                                   delete_registered_model_, delete_version, list_registered_models_, read_entry)
from vantor.utils.toolkit_warnings import warn_the_user
from vantor.utils.training_rows import dataset_filed_name, dataset_identity

_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
_FACTORIES = {
    REGRESSION: "vantor_sklearn_regressor or vantor_arbitrary_regressor",
    CLASSIFICATION: "vantor_sklearn_classifier or vantor_arbitrary_classifier",
}
# Experiment and run identifiers of the store: digits, or letters, digits, "-" and "_".
_PLAIN_ID = re.compile(r"[A-Za-z0-9_-]+")


# The name a data set goes by when it was given none: every such data set shares it, so it
# tells no data set from another.
_DEFAULT_DATASET_NAME = "dataset"
# Every version carries the identity of the rows it was trained on
# (`vantor.utils.training_rows.dataset_identity`), which the data set keeps through copies,
# registration and loading, and a digest of the data set's state it was trained on
# (`vantor.data.fitted_checks.dataset_state`: its rows, split and input columns). A zoo owns a
# version of its data set's identity registered under the name the data set goes by, or trained
# on the very state the data set is in (the data set loaded under another name); of those it hands
# out the newest trained on that state, and it refuses one trained on another state of the rows
# (another split, other columns).
IDENTITY_TAG = "dataset_identity"
STATE_TAG = "dataset_state"
#: Version tags written at registration, as JSON text: the model's class and settings
#: ({"class": ..., "params": {name: value text}}), and the train and test scores its zoo logged
#: when it trained it ({"train MSE": ..., ...}). Pages show them without loading the model file.
SETTINGS_TAG = "vantor.settings"
SCORES_TAG = "vantor.scores"
# A setting's text is cut to this many characters in the record; a record longer than a version
# tag may hold is left out.
_SETTING_CHARS = 500
_TAG_CHARS = 100_000


def _settings_text(model):
    """The JSON text of `SETTINGS_TAG` for `model`, or None when its settings cannot be read or
    do not fit a tag."""
    try:
        params = model.get_params()
    except Exception:  # noqa: BLE001 - a model without readable settings is registered without them
        return None
    shown = {str(key): (text if len(text) <= _SETTING_CHARS else text[:_SETTING_CHARS - 3] + "...")
             for key, text in ((key, str(value)) for key, value in params.items())}
    text = json.dumps({"class": type(model).__name__, "params": shown})
    return text if len(text) <= _TAG_CHARS else None


def _scores_text(log):
    """The JSON text of `SCORES_TAG` from a zoo's training log of a model, or None without one."""
    scores = {key: float(value) for key, value in (log or {}).items()
              if key.startswith(("train ", "test ")) and isinstance(value, (int, float))}
    return json.dumps(scores) if scores else None


def _clock_text(seconds):
    return datetime.datetime.fromtimestamp(int(seconds)).strftime(_TIME_FORMAT)


class LocalModelZoo(StoreBinding):
    """Train several models on one data set, score them on "train" and "test", rank them.

    Parameters
    ----------
    dataset : DataSet
        The data set to train and score on; kept, never copied or changed.
    models : dict, optional
        Initial mapping from name to model, used as it is (not copied).
    name : str, optional
        The experiment name when `experiment_name` is None.
    random_state : int
        Stored; nothing is seeded from it.
    experiment_name : str, optional
        The zoo's experiment in the tracking store; "modelzoo-" and 8 random hex digits when
        neither it nor `name` is given.
    """

    def __init__(self, dataset, models: dict = None, name: str = None, random_state: int = 0,
                 experiment_name: str = None):
        self.__dataset = dataset
        self.__models = {} if models is None else models
        self.random_state = random_state
        if experiment_name is None:
            experiment_name = name if name is not None else "modelzoo-" + str(uuid.uuid4())[:8]
        self.experiment_name = experiment_name
        self.mlflow_tag = VANTOR_MODEL_TAG
        self._defer_store()
        self.run_logs = {}

    @property
    def dataset(self):
        """The zoo's data set."""
        return self.__dataset

    def _dataset_name(self):
        """The name the zoo's data set goes by in the tracking store: the one it was registered
        under for the zoo (`_known_as`), else the entry its rows were registered as or loaded
        from, else its own; None for a data set without a name."""
        return (self.__dict__.get("_registered_dataset") or dataset_filed_name(self.__dataset)
                or getattr(self.__dataset, "name", None))

    def _unnamed(self):
        """Whether the zoo's data set has no name of its own (the default every such one shares):
        its models are then known by the data set's identity, not by that name."""
        named = self._dataset_name()
        return self.__dict__.get("_registered_dataset") is None and named in (None, _DEFAULT_DATASET_NAME)

    def _state(self):
        """The digest of the zoo's data set's state (`STATE_TAG`)."""
        from vantor.data.fitted_checks import dataset_state
        from vantor.utils.state import array_digest

        return array_digest(np.frombuffer(repr(dataset_state(self.__dataset)).encode(), dtype=np.uint8))

    def _trained_here(self, tags):
        """Whether version tags say the version was trained on the zoo's data set: its identity
        under the data set's name or in its very state, or for a version registered before
        versions carried an identity, its name."""
        tags = tags or {}
        if IDENTITY_TAG in tags:
            if tags[IDENTITY_TAG] != dataset_identity(self.__dataset):
                return False
            return tags.get("dataset") == self._dataset_name() or tags.get(STATE_TAG) == self._state()
        if self._unnamed():
            return False
        dataset = self._dataset_name()
        return bool(dataset) and tags.get("dataset") == dataset

    def _known_as(self, register_name):
        """Record that the zoo's data set is registered as `register_name`: its models are then
        tagged with that name, under which a zoo of the loaded data set finds them."""
        self.__dict__["_registered_dataset"] = register_name

    @property
    def models(self):
        """The zoo's mapping from name to model (not a copy)."""
        return self.__models

    def _metrics(self):
        task_type = self.__dataset.task_type
        if task_type == REGRESSION:
            return REGRESSION_METRICS
        if task_type == CLASSIFICATION:
            return CLASSIFICATION_METRICS
        raise ValueError(
            f"The data set's task type is {task_type!r}: expected {REGRESSION!r} or "
            f"{CLASSIFICATION!r} (set a target first)."
        )

    def __validate_model(self, model):
        if isinstance(model, ModelBase):
            return
        factories = _FACTORIES.get(
            self.__dataset.task_type,
            " or ".join(_FACTORIES.values()),
        )
        raise ModelNotSupported(
            "Model not supported. Make sure to wrap your model using vantor.models.wrappers.api.%s"
            % factories
        )

    def add_model(self, model, name: str = None, replace: bool = False):
        """Add `model` under `name` (the model's own name when None).

        Raises
        ------
        NameError
            When the name is taken and `replace` is false.
        ModelNotSupported
            When the model does not follow the model contract.
        """
        if name is None:
            # A model outside the contract may have no name: it is refused as unsupported.
            if not isinstance(model, ModelBase):
                self.__validate_model(model)
            name = model.name
        if not replace and name in self.__models:
            raise NameError("Model name " + name + " exists, please provide a new name.")
        self.__validate_model(model)
        self.__models[name] = model
        # The former model's scores are not this one's: it is on the leaderboard once trained.
        self.run_logs.pop(name, None)
        self._scored_states().pop(name, None)

    def list_model_names(self):
        """The model names, in the order they were added."""
        return list(self.__models)

    def get_model(self, name: str):
        """The model stored under `name`.

        Raises
        ------
        ValueError
            When no model has that name.
        """
        if name not in self.__models:
            held = list(self.__models)
            raise ValueError(f"Model {name} not found: the zoo holds {held if held else 'no model'}. Add it with "
                             "add_model(model) first (a model load_registered_model gives back is not added to "
                             "the zoo).")
        return self.__models[name]

    def _split(self, split, cache=None):
        """(X, y, sample_weight) of `split`, read through `cache` (a `RunCache`) when given, so
        that the model's responses on those rows are computed once."""
        # A data set not split is told below, in the zoo's words.
        cached = cache is not None and getattr(self.__dataset, "is_splitted", lambda: False)()
        x, y, sample_weight = cache.data(split) if cached else self.__dataset.get_X_y_data(dataset=split)
        if x is None:
            raise DatasetNotSplitted("The data set is not split: call set_random_split() before training.")
        return x, y, sample_weight

    def train(self, name: str):
        """Fit the model `name` on "train" and log its fit time and every metric on both splits.

        Raises
        ------
        ValueError
            For an unknown model name or a data set without a task type.
        DatasetNotSplitted
            When the data set has no train and test splits.
        """
        from vantor.models.run_cache import RunCache

        self._train(name, RunCache(self.__dataset))

    def _train(self, name, cache):
        # `cache` (a `RunCache`) reads each split once for the fit and the scores, and once for
        # every model of a `train_all`: the rows it hands out are read-only, so no fit changes
        # what the scores read.
        metrics = self._metrics()
        log = {}
        model = self.get_model(name)
        train_x, train_y, train_sample_weight = self._split("train", cache)
        self._split("test", cache)
        start = time.time()
        with columns_named(self.__dataset.feature_names):  # a refused column is named, not only placed
            model.fit(train_x, train_y, sample_weight=train_sample_weight)
        end = time.time()
        # Its tests then refuse a data set that no longer holds what it was trained on.
        record_fit(model, self.__dataset)
        log["start_time"] = _clock_text(start)
        log["end_time"] = _clock_text(end)
        log["Duration"] = end - start
        log.update(self._scores(self.get_model(name), metrics, cache))
        self.run_logs[name] = log
        # The log holds while the model and the data it was scored on are as they were.
        self._scored_states()[name] = scored_state(self.__dataset, model)

    def _scored_states(self):
        # A zoo pickled before the logs kept their state has none: its logs hold no longer.
        return self.__dict__.setdefault("_scored", {})

    def _stale(self, name, model, data_state=None):
        """Why the zoo's log of `name` no longer gives the scores of `model` (None while it does);
        `data_state` as `stale_scores` takes it."""
        return stale_scores(self.__dataset, model, self._scored_states().get(name), data_state)

    def _scores(self, estimator, metrics=None, cache=None):
        """{"train MSE": ..., "test MSE": ...}: every metric of the task on both splits, read
        through `cache` (a `RunCache`, a fresh one when None).

        The model responds once per split and kind of response: every metric reads the one
        prediction (or the one set of probabilities, and the labels taken from them where the
        model's `predict` declares its labels the most probable classes)."""
        from vantor.models.run_cache import RunCache
        from vantor.utils.metrics import get_scorer_funcs

        scores = {}
        cache = RunCache(self.__dataset) if cache is None else cache
        splits = {split: self._split(split, cache) for split in ("train", "test")}
        for metric in self._metrics() if metrics is None else metrics:
            _, scoring, predict = get_scorer_funcs(estimator, metric, cache=cache)
            for split, (x, y, sample_weight) in splits.items():
                scores[f"{split} {metric}"] = scoring(y=y, prediction=predict(x), sample_weight=sample_weight)
        return scores

    def _recorded_scores(self, name, model):
        """The scores recorded with a registration: those logged when the zoo trained the model
        while they still hold, else its scores on the zoo's splits now; None where it cannot be
        scored there (no split, no target, a model that does not predict them, a "test" split
        holding its training rows)."""
        if name in self.run_logs and self._stale(name, model) is None:
            return self.run_logs[name]
        try:
            check_fitted_on(self.__dataset, model, tell=False)
            return self._scores(model)
        except Exception:  # noqa: BLE001 - registered without scores, as before
            return None

    def _check_splits(self, cache):
        """Read both splits once (through `cache`, a `RunCache`), so that a fault of the data (no
        split, a missing target, more than two classes) is told once rather than by every model."""
        from vantor.utils.metrics import check_two_classes

        self._metrics()
        for split in ("train", "test"):
            _, y, _ = self._split(split, cache)
            if self.__dataset.task_type == CLASSIFICATION:
                check_two_classes(pd.unique(pd.Series(y)), "the %s target" % split)

    def train_all(self, silent: bool = False):
        """Train every model in turn; a progress bar shows unless `silent`.

        A model that fails does not stop the others: once every model has had its turn, the
        failures are raised together, each with the model's name and its error, while the
        models that trained stay on the leaderboard.

        Raises
        ------
        RuntimeError
            Naming every model that failed to train and why.
        """
        from vantor.models.run_cache import RunCache

        # One read of each split serves every model's fit and scores.
        cache = RunCache(self.__dataset)
        self._check_splits(cache)
        pairs = list(self.__models.items())
        failures = {}
        for name, _ in pairs if silent else tqdm(pairs, total=len(pairs)):
            try:
                self._train(name, cache)
            except Exception as error:  # noqa: BLE001 - each failure is reported after the loop
                self.run_logs.pop(name, None)
                failures[name] = error
        if failures:
            told = "; ".join(f"{name!r} ({type(error).__name__}: {error})" for name, error in failures.items())
            trained = len(pairs) - len(failures)
            raise RuntimeError(
                f"{len(failures)} of {len(pairs)} models failed to train: {told}. "
                f"The {trained} other model(s) trained and are on the leaderboard."
            ) from next(iter(failures.values()))

    def leaderboard(self, order_by: str = None, ascending=False):
        """The training logs, one row per trained model, sorted by `order_by` when given.

        A model whose scores no longer hold has no row, and a warning names it and why: its
        data set's split, input columns or weights changed since its training, or the model was
        fitted anew, calibrated or set otherwise since; training it again brings its row back.
        """
        stale = {}
        # The data set's split and columns are read once for every model's check.
        data_state = functools.cache(lambda: data_scored_state(self.__dataset))
        for name in self.run_logs:
            model = self.__models.get(name)
            why = None if model is None else self._stale(name, model, data_state)
            if why is not None:
                stale[name] = why
        if stale:
            told = "; ".join(f"{name!r}: {why}" for name, why in stale.items())
            warn_the_user(f"The leaderboard leaves out the scores that no longer hold ({told}). Train those models "
                          "again (train or train_all) to score them on the data set as it is.")
        logs = {name: log for name, log in self.run_logs.items() if name not in stale}
        # One row per model read row-wise, so each column keeps its own type (a transposed
        # frame would hold every column as objects).
        board = pd.DataFrame.from_dict(logs, orient="index").infer_objects()
        if order_by is None:
            return board
        return board.sort_values(by=order_by, ascending=ascending)

    @writes_store
    def register(self, name, register_name=None, description=None, tags=None, run_id=None):
        """Register the zoo's model `name` in the tracking store as a new model version.

        Parameters
        ----------
        name : str
            A model of the zoo.
        register_name : str, optional
            The registered model's name; `name` when None.
        description : str, optional
            The version's description.
        tags : dict or list, optional
            Version tags; a list of names gives tags whose values are the names. The caller's
            mapping is not changed.
        run_id : str, optional
            An existing run to receive the model file instead of a new run.

        Raises
        ------
        InvalidArgument
            When the register name could leave its folder or change a filter text.
        ValueError
            Before any write, for a model whose settings changed since its fit, or that the zoo
            trained on other features, another feature order or columns made anew since.
        """
        model = self.get_model(name)
        # A model is registered as a model of the zoo's data set only where it was fitted on what
        # the data set holds.
        check_registrable(self.__dataset, model)
        if isinstance(tags, list):
            tags = {tag: tag for tag in tags}
        self._register_model(
            name=name, model=model, register_name=register_name, description=description,
            tags=None if tags is None else dict(tags), experiment_id=self.experiment_id, run_id=run_id,
        )

    def _register_model(self, name, model, register_name=None, description=None, tags=None,
                        experiment_id=None, run_id=None):
        register_name = name if register_name is None else register_name
        with all_or_nothing(undone_words("model", register_name, True)) as registration:
            check_registry_name(register_name, "register name")
            client = self.mlflow_client
            self._refuse_foreign_entry(register_name, "choose another register name")
            if tags is None:
                tags = {}
            tags["dataset"] = self._dataset_name()
            tags[IDENTITY_TAG] = dataset_identity(self.__dataset)
            tags[STATE_TAG] = self._state()
            for key, text in ((SETTINGS_TAG, _settings_text(model)), (SCORES_TAG, _scores_text(self._recorded_scores(name, model)))):
                if text is not None:
                    tags[key] = text
            check_store_tags(tags, description)
            given_run = run_id is not None
            # Each write to the store runs whole, a Ctrl-C landing in it raised once it returned, and
            # what the registration wrote is undone, however it is stopped, before the error is raised.
            made = {}
            try:
                if not given_run:
                    with interrupts_held():
                        run_id = made["run"] = client.create_run(
                            self.experiment_id, tags={REGISTERING_TAG: registering_mark()}).info.run_id
                self._write_version(client, model, register_name, description, tags, experiment_id, run_id,
                                    given_run, made)
                with interrupts_held():
                    if not given_run:
                        client.set_terminated(run_id, "FINISHED")
                    made["stood"] = True
                    registration.outcome = stood_words("model", register_name, made["version"].version)
                    # In this state it is that version: results made from it now record it.
                    note_model_filed(model, register_name, made["version"].version)
            except BaseException as error:
                if made.get("stood"):
                    registration.tell(error, registration.outcome)
                    raise
                version = made.get("version")
                told = functools.partial(undone_words, "model", register_name)
                undone = undo_held(
                    lambda: version is not None and delete_version(client, register_name, version.version, version),
                    # Versions other processes registered meanwhile keep the entry.
                    lambda: made.get("entry") and delete_entry_if_empty(client, register_name),
                    lambda: "run" in made and client.set_terminated(made["run"], "FAILED"),
                    told=told,
                )
                registration.tell(error, told(undone))
                raise

    def _write_version(self, client, model, register_name, description, tags, experiment_id, run_id, given_run,
                       made):
        # Each version keeps a file of its own: a registration into a run that already holds the
        # name's file writes another one, named in the version's source, so two registrations
        # into one run never overwrite each other.
        file_name = register_name + ".pkl"
        taken = given_run and os.path.isfile(
            os.path.join(run_files_folder(client.get_run(run_id).info.experiment_id, run_id), file_name))
        if taken:
            file_name = register_name + "-" + uuid.uuid4().hex[:12] + ".pkl"
        with staging_folder() as folder:
            path = folder + "/" + file_name
            model.save(path)
            log_run_file(client, run_id, path)
        run = "runs:/" + run_id if experiment_id is None else str(experiment_id) + "/" + run_id
        source = run + "/" + file_name if taken else run
        with interrupts_held():
            made["version"], made["entry"] = create_version(
                client, register_name, {"artifact_type": self.mlflow_tag, "experiment_id": experiment_id},
                source, run_id, description=description, tags=tags)

    def _refuse_foreign_entry(self, name, advice):
        """Refuse a name that the store holds for something other than a model (a data set)."""
        entry = read_entry(self.mlflow_client, name)
        if entry is None:
            return
        kind = entry.tags.get("artifact_type")
        if kind != self.mlflow_tag:
            held = "a registered dataset" if kind == VANTOR_DATASET_TAG else "an entry that is no model"
            raise ValueError(f"The register name {name!r} is held by {held} of the tracking store; {advice}.")

    def _versions_of(self, name):
        """Every version of the registered model `name`, or the error of a name not registered."""
        from mlflow.exceptions import MlflowException

        try:
            self.mlflow_client.get_registered_model(name)
            versions = self.mlflow_client.search_model_versions("name='" + name + "'")
        except MlflowException:
            raise ValueError("Cannot find registered model " + name + ".") from None
        # The store's filter matches names loosely (patterns, case); only exact rows count.
        return [entry for entry in versions if entry.name == name]

    def _owns_tagged(self, tags, source):
        """Whether a model version of these tags and source is this zoo's: trained on its data
        set (`_trained_here`), or, registered before versions carried the rows' identity, by
        its experiment."""
        serves = self._serves_rows()
        if serves and self._trained_here(tags):
            return True
        # A zoo without a data set (or of one holding no rows yet) serves no rows: it owns what its
        # experiment registered.
        untagged = not serves or IDENTITY_TAG not in (tags or {})
        return untagged and self._registered_here(source)

    def _serves_rows(self):
        """Whether the zoo's data set holds rows (a data set made but not loaded yet holds none)."""
        return self.__dataset is not None and getattr(self.__dataset, "_raw_data", True) is not None

    def _registered_here(self, source):
        """Whether a version of this source was registered by the zoo's experiment."""
        return str(source).startswith(str(self.experiment_id) + "/")

    def _owns(self, version):
        return self._owns_tagged(version.tags, version.source)

    def _refuse_foreign_version(self, name, entry):
        """Refuse a version trained on another data set than the zoo's, or on another state of its
        rows (another split, other columns): one registered name holds the versions of every data
        set, numbered in one sequence, and such a model's test scores would not be its own."""
        dataset = self._dataset_name()
        tags = entry.tags or {}
        trained_on = tags.get("dataset")
        if not self._serves_rows():
            return
        if IDENTITY_TAG in tags and tags[IDENTITY_TAG] == dataset_identity(self.__dataset):
            # A data set not split holds no test rows to mistake: the state is told once it is split.
            split = getattr(self.__dataset, "is_splitted", lambda: True)()
            if split and STATE_TAG in tags and tags[STATE_TAG] != self._state():
                raise ValueError(
                    f"Version {entry.version} of registered model {name} was trained on another state of this "
                    f"zoo's rows (registered with data set {trained_on!r}: another split or other input columns "
                    f"than the data set holds now): its test scores would not be its own. Load it with a zoo of "
                    f"that data set (DataSet().load_registered_data({trained_on!r})), set the split it was "
                    f"trained on back, or train and register the model on this data set as it is."
                )
            return
        if IDENTITY_TAG in tags and (not dataset or trained_on in (None, dataset)):
            raise ValueError(
                f"Version {entry.version} of registered model {name} was trained on other rows than this zoo's "
                f"data set {dataset!r} holds (those registered with data set {trained_on!r} when it was "
                f"registered): load the data set version it was trained on "
                f"(DataSet().load_registered_data({trained_on!r}, version=...)) and a zoo of it, or train and "
                f"register the model on this data set."
            )
        if dataset and trained_on and trained_on != dataset and not (
                self._owns(entry) or self._registered_here(entry.source)):
            raise ValueError(
                f"Version {entry.version} of registered model {name} was trained on data set {trained_on!r}, "
                f"not on this zoo's {dataset!r}: load it with a zoo of {trained_on!r}."
            )

    def _newest_version(self, name):
        """The newest version of `name` that is the zoo's own; a zoo without a named data set
        and without versions of its own takes the newest of all."""
        versions = sorted(self._versions_of(name), key=lambda entry: int(entry.version), reverse=True)
        if not versions:
            raise ValueError("The registered model " + name + " has no version.")
        own = [entry for entry in versions if self._owns(entry)]
        if own:
            # The newest trained on the data set as it is, before a newer one trained on another state.
            state = self._state() if self._serves_rows() else None
            return next((entry for entry in own if (entry.tags or {}).get(STATE_TAG) == state), own[0]).version
        dataset = self._dataset_name()
        if self._unnamed():
            raise ValueError(
                f"The registered model {name} has no version trained on this zoo's data set, which has no name "
                "of its own: versions of other unnamed data sets are not its. Load the data set a version was "
                "trained on (registered under a name of its own) and a zoo of it, or train and register a model "
                "of this one."
            )
        if dataset:
            trained = sorted({(entry.tags or {}).get("dataset") or "no data set" for entry in versions})
            if dataset in trained:
                raise ValueError(
                    f"The registered model {name} has no version trained on this zoo's data set {dataset!r}: its "
                    f"versions were trained on other rows under that name (another load of the data, not this data "
                    f"set, its copies or its registered versions). Load the data set version they were trained on "
                    f"(DataSet().load_registered_data({dataset!r}, version=...)) and a zoo of it, or register a "
                    "model of this one."
                )
            raise ValueError(
                f"The registered model {name} has no version trained on this zoo's data set {dataset!r} "
                f"(its versions were trained on {', '.join(map(repr, trained))}): load it with a zoo of that "
                "data set, or register a model of this one."
            )
        return versions[0].version

    @reads_store
    def load_registered_model(self, name, version=None):
        """Load a registered model file back; the model is named `name` + "-" + version.

        One registered name holds the versions of every data set, numbered in one sequence:
        without `version` the zoo loads the newest version trained on its own data set (or
        registered by its experiment), never another data set's; a version of another data
        set is refused.

        Loading runs code from the file: it reads only model files inside the tracking
        store's artifact folder.

        Raises
        ------
        ValueError
            For a name that is not registered, a version that does not exist or belongs to
            another data set, or a stored location that does not name a run of the store.
        """
        from mlflow.exceptions import MlflowException

        check_registry_name(name, "register name")
        _, _, artifact_folder = get_mlflow_config()
        self._refuse_foreign_entry(name, "it cannot be loaded as a model")
        if version is None:
            version = self._newest_version(name)
        else:
            self._versions_of(name)  # a name that is not registered is told as such
        try:
            entry = self.mlflow_client.get_model_version(name, str(version))
            location = self.mlflow_client.get_model_version_download_uri(name, str(version))
        except MlflowException:
            raise ValueError(f"Cannot find version {version} of registered model {name}.") from None
        self._refuse_foreign_version(name, entry)
        pieces = [piece for piece in str(location).split("/") if piece]
        prefix, run_id = pieces[0], pieces[1] if len(pieces) > 1 else ""
        # A version names its own file; one registered before versions did reads <name>.pkl.
        file_name = pieces[2] if len(pieces) > 2 else name + ".pkl"
        experiment_id = self.experiment_id if prefix == "runs:" else prefix
        if not (_PLAIN_ID.fullmatch(str(experiment_id)) and _PLAIN_ID.fullmatch(run_id)
                and len(pieces) <= 3 and file_name.endswith(".pkl")):
            raise ValueError(f"Registered model {name} version {version} does not name a run of the store.")
        path = os.path.join(artifact_folder, str(experiment_id), run_id, "artifacts", file_name)
        if not is_inside(path, artifact_folder):
            raise ValueError(f"The file of registered model {name} lies outside the store's artifact folder.")
        if not os.path.isfile(path):
            raise ValueError(f"Registered model {name} version {version} has no file {file_name} in its run.")
        try:
            with open(path, "rb") as stream:
                model = dill.load(stream)
        except Exception as error:
            raise ValueError(
                f"The file {path} of registered model {name} version {version} cannot be read as a model: "
                f"{type(error).__name__}: {error}. Register the model again."
            ) from None
        if not isinstance(model, ModelBase):
            raise ValueError(
                f"The file {path} of registered model {name} version {version} holds a {type(model).__name__}, "
                f"not a model. Register the model again."
            )
        check_record(model, f"The file {path} of registered model {name} version {version}")
        model.name = name + "-" + str(version)
        note_model_filed(model, name, version)
        return model

    @reads_store
    def list_registered_models(self, name=None, format="frame", flat=False):
        """The registered models of this zoo, the versions of `name`, or (`flat`) every model's
        versions.

        Without a name the summary holds the models with a version trained on the zoo's data set
        or registered by the zoo's experiment, each with the latest such version.
        """
        if name is None and not flat:
            return self._own_registered_models(format)
        return list_registered_models_(
            mlflow_client=self.mlflow_client, name=name, experiment_id=self.experiment_id, format=format,
            flat=flat,
        )

    def _own_registered_models(self, format):
        def own(version):
            return self._owns_tagged(version["tags"], version["source"])

        latest, newest = {}, {}
        for version in list_registered_models_(self.mlflow_client, format="list", flat=True):
            if own(version):
                if int(version["version"]) > latest.get(version["name"], 0):
                    newest[version["name"]] = version
                latest[version["name"]] = max(latest.get(version["name"], 0), int(version["version"]))
        summary = list_registered_models_(self.mlflow_client, format=format)
        if format == "list":
            # The latest version listed is the zoo's own latest, as in the frame.
            return [dict(record, latest_versions=[newest[record["name"]]]) for record in summary
                    if record["name"] in latest]
        summary = summary[summary["Name"].isin(list(latest))].reset_index(drop=True)
        summary["Latest Version"] = [str(latest[name]) for name in summary["Name"]]
        return summary

    @writes_store
    def delete_registered_model(self, name, dataset):
        """Delete the versions of `name` registered on the data set named `dataset`."""
        delete_registered_model_(
            mlflow_client=self.mlflow_client, name=name, dataset=dataset, experiment_id=self.experiment_id
        )
