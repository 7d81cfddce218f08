"""The store's format of a data set: its registration as a version of a register name, the
files of a version's run, their checks on loading (digests, structure) and the readers of the
versions written before the column record existed.

`StoredDataSet` holds the data set's calls that read or write the tracking store; the data set
of `vantor.data.base` is one. What they need from the data set that holds the frames is
`DataSetContainer`, and nothing else of it. The frames' own file format is
`vantor.data.stored_frames`.
"""

import functools
import hashlib
import json
import os
import pickletools
import shutil
import uuid
from typing import NamedTuple
from urllib.parse import unquote, urlparse

import numpy as np
import pandas as pd

from vantor.data import stored_frames
from vantor.data.meta_info import FEATURE_TYPES, DataMetaInfo
from vantor.utils.constants import VANTOR_DATASET_TAG
from vantor.utils.helper import release_free_memory
from vantor.utils.interrupts import all_or_nothing, interrupts_held, stood_words, undo_held, undone_words
from vantor.utils.mlflow import (
    REGISTERING_TAG,
    STORE_DATABASE,
    StoreBinding,
    get_mlflow_config,
    is_inside,
    log_run_file,
    mlflow_home_path,
    reads_store,
    registering_mark,
    registering_process_gone,
    remove_run,
    run_files_folder,
    staging_folder,
    store_template_folder,
    writes_store,
)
from vantor.utils.registry import (
    check_registry_name,
    check_store_tags,
    create_version,
    delete_entry_if_empty,
    delete_related_models_,
    delete_version,
    delete_whole_entry,
    first_version_tags,
    list_registered_data_,
    read_entry,
    related_model_versions_,
)
from vantor.utils.filed_versions import dataset_filed_now
from vantor.utils.state import changes_state, note_dataset_filed, rows_identity
from vantor.utils.store_reads import kept_read

# The record of the stored frames' columns, beside the frame files of a registered data set.
COLUMNS_FILE = "-columns.json"
# The key of the meta-information file under which the digests of the files beside it lie.
DIGESTS_KEY = "digests"
# The key under which it keeps the identity of the rows (`vantor.utils.fit_record.dataset_identity`),
# which the data set loaded back takes: models fitted on it know it again.
IDENTITY_KEY = "identity"
# The key under which it keeps the digest of that identity together with the digests of the files
# beside it: an identity edited by hand, or copied from another data set's file, is refused.
IDENTITY_DIGEST_KEY = "identity_digest"
_REGISTERING_TAG = REGISTERING_TAG


def _identity_digest(identity, digests):
    """The SHA-256 digest of a version's row identity together with the digests of its files."""
    text = json.dumps([identity, sorted(digests.items())])
    return hashlib.sha256(text.encode()).hexdigest()


_registering_mark = registering_mark
_process_gone = registering_process_gone


def _local_path(artifact_uri):
    parsed = urlparse(artifact_uri)
    if parsed.scheme not in ("", "file"):
        raise ValueError(f"Artifacts at {artifact_uri!r} are not on the local disk.")
    return unquote(parsed.path)


def _numpy_plain(value):
    """NumPy numbers and arrays (row positions that a preprocessing run handed over) as the plain
    values JSON writes; anything else is refused as before."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _split_label(columns):
    """The label of the split-name column of stacked files: "Data-Name", or "Data-Name-" and a
    number when the raw data already has a column of that label."""
    columns = list(columns)
    name, counter = "Data-Name", 0
    while name in columns:
        counter += 1
        name = "Data-Name-" + str(counter)
    return name


def _discard_run(client, run_id, run_folder):
    """Remove a run of a registration that did not stand: its files, then its entry."""
    _, _, artifact_root = get_mlflow_config()
    if (run_folder is not None and os.path.basename(os.path.normpath(run_folder)) == "artifacts"
            and is_inside(run_folder, artifact_root)):
        # The run's own folder, that MLflow made for it: its artifacts and nothing else.
        shutil.rmtree(os.path.dirname(os.path.normpath(run_folder)), ignore_errors=True)
    remove_run(client, run_id)


def _check_pickle(name, path):
    """Refuse a pickle file that is cut short or is no pickle; its opcodes are read, nothing
    in it is run."""
    with open(path, "rb") as handle:
        content = handle.read()
    try:
        for _ in pickletools.genops(content):
            pass
    except Exception as error:
        raise ValueError(f"The registered dataset {name} has a damaged file {path}: {error}") from None


def _moved_run_folder(folder, artifact_root, experiment_id, run_id):
    """A run's artifact folder in this store's own artifact folder when the store was copied or
    moved whole: the stored location then still names the folder it was registered in, but
    its last three parts are the run's own "<experiment>/<run>/artifacts"."""
    if is_inside(folder, artifact_root):
        return folder
    tail = (str(experiment_id), str(run_id), "artifacts")
    if tuple(os.path.normpath(folder).split(os.sep)[-3:]) != tail:
        return folder
    return os.path.join(artifact_root, *tail)


def _found_run_folder(artifact_uri, artifact_root, experiment_id, run_id):
    """The folder in which loading looks for the files of a run recorded at `artifact_uri`, or
    None when it lies outside the store's artifact folder (where loading refuses to look)."""
    folder = _moved_run_folder(_local_path(artifact_uri), artifact_root, experiment_id, run_id)
    return folder if is_inside(folder, artifact_root) else None


class HeldFrames(NamedTuple):
    """The frames a data set holds, as it holds them (None or {} where it holds none): the
    raw and the processed rows, the protected columns, and each extra split's raw, processed
    and protected rows by split name."""

    raw: object
    data: object
    protected: object
    raw_extra: dict
    extra: dict
    protected_extra: dict


class DataSetContainer:
    """What the store's calls (`StoredDataSet`) read and set of the data set holding the frames.

    A container supplies each member below (the data set of `vantor.data.base` does, its
    preprocessing from `vantor.data.local_dataset`); the store's calls use no other part of it.
    """

    @property
    def name(self):
        """The data set's name: the default register name."""
        raise NotImplementedError

    #: The name of the data set's experiment in the tracking store, set by its constructor.
    _experiment_name = None

    @property
    def _meta(self):
        """The meta information (`DataMetaInfo`), written beside the frames; read, and its
        description, tags and version set, by a registration."""
        raise NotImplementedError

    def _held_frames(self):
        """The frames held (`HeldFrames`); refused (ValueError) when a frame was reshaped outside
        the container's own calls."""
        raise NotImplementedError

    def is_splitted(self):
        """Whether the rows are split into train and test."""
        raise NotImplementedError

    def _data_splits(self):
        """Each split's name and its number of active rows: a version tag. "train" and "test"
        are listed once the rows are split (`is_splitted`), and only then."""
        raise NotImplementedError

    @property
    def _extra_data_colname(self):
        """The label of the column that holds each row's split name in the stacked extra-split
        files: "Data-Name", or "Data-Name-" and a number when the raw data has a column so named."""
        raw = self._held_frames().raw
        return _split_label([] if raw is None else raw.columns)

    def save_preprocessing(self, path_or_buf, run_id):
        """Write the preprocessing state to ``<path_or_buf>.pkl`` and add it to the run ``run_id``."""
        raise NotImplementedError(f"{type(self).__name__} keeps no preprocessing state to store.")

    def load_preprocessing(self, path_or_buf):
        """Read a preprocessing state that `save_preprocessing` wrote."""
        raise NotImplementedError(f"{type(self).__name__} keeps no preprocessing state to load.")

    def _install_stored(self, name, frames, meta, load_preprocessing):
        """Become the stored version read: `name`, the `frames` read (by part: "raw-data",
        "protected-data", "data", and "raw-extra-data", "protected-extra-data", "extra-data" as
        (split, rows) pairs), the meta information `meta`, then ``load_preprocessing()`` (None
        where the version has no preprocessing state) before the processed frames are set."""
        raise NotImplementedError


def _filed_once_loaded(load):
    """`load` (a loading of a registered version, which stamps the data set), noting once it
    returned that the data set, in its state then, is the version read."""

    @functools.wraps(load)
    def loading(self, name, version=None):
        load(self, name, version)
        note_dataset_filed(self, name, self._meta.version)

    return loading


class StoredDataSet(StoreBinding, DataSetContainer):
    """The calls of a data set that bind it to the tracking store, register it, load a
    registered version back and delete one."""

    def _init_mlflow_settings(self):
        """Bind the data set to its experiment in the tracking store, the one its constructor
        named (`_experiment_name`), on the first use of its client or experiment."""
        if self._experiment_name is None:
            raise TypeError(f"{type(self).__name__} names no experiment: its constructor sets "
                            "`_experiment_name` before it calls _init_mlflow_settings().")
        self.mlflow_tag = VANTOR_DATASET_TAG
        self.experiment_name = self._experiment_name
        self._defer_store()

    def _tracker(self):
        if getattr(self, "mlflow_client", None) is None:
            raise RuntimeError(
                "The data set is not bound to a tracking store: use vantor.DataSet, or call "
                "_init_mlflow_settings() first."
            )
        return self.mlflow_client

    def _get_mlflow_run_id_(self):
        client = self._tracker()
        runs = client.search_runs([self.experiment_id], max_results=1)
        if runs:
            return runs[0].info.run_id
        return client.create_run(self.experiment_id).info.run_id

    @reads_store
    def first_version_tags(self, names):
        """Name -> the tags of the first version `list_registered_data(name)` lists, for each of
        `names` that has one, read in one query of the store (kept while nothing is written to
        the store, `kept_read`)."""
        client, names = self._tracker(), tuple(names)
        kept = kept_read(client, ("first version tags", names), lambda: first_version_tags(client, names))
        return {name: dict(tags) for name, tags in kept.items()}

    @reads_store
    def list_registered_data(self, name=None):
        """Registered data sets ("Name", "Latest Version", "Updated Time"), or the versions of
        one registered name ("Name", "Description", "Tags", "Version", "Updated Time").

        The listing of every data set is read once while nothing is written to the store
        (`kept_read`): the panels of a page each list them, and a data set registered by any
        process shows in the next listing."""
        if name is not None:
            check_registry_name(name, "register name")
            return list_registered_data_(mlflow_client=self._tracker(), name=name)
        client = self._tracker()
        # The kept frame holds names, numbers and times: a copy of it is the caller's own.
        return kept_read(client, "registered data", lambda: list_registered_data_(mlflow_client=client)).copy()

    def _stacked(self, mapping):
        label = self._extra_data_colname
        return pd.concat([frame.assign(**{label: name}) for name, frame in mapping.items()], axis=0)

    def save(self, path_or_buf, run_id):
        """Write the frames as CSV files ``<path_or_buf>-raw-data.csv`` and so on, each added
        to the run ``run_id`` right after it is written, then the record of their columns
        ``<path_or_buf>-columns.json`` with which loading reads them back as they were and
        checks each file's size and SHA-256 digest."""
        self._save_frames(path_or_buf, run_id)

    def _save_frames(self, path_or_buf, run_id, run_folder=None, held=None):
        """`save`; with ``run_folder`` (the run's local artifact folder) the CSV files are
        written there directly instead of beside ``path_or_buf`` and copied in. ``held``: the
        frames (`_held_frames`) when the caller read them already."""
        record = {}
        stem = os.path.basename(path_or_buf)

        def csv_file(part):
            if run_folder is None:
                return path_or_buf + "-" + part + ".csv"
            return os.path.join(run_folder, stem + "-" + part + ".csv")

        held = self._held_frames() if held is None else held
        # A processed frame that is the raw frame itself is written once, to both files.
        data_same = held.data is not None and held.data is held.raw
        extra_same = bool(held.extra) and list(held.extra) == list(held.raw_extra) and all(
            frame is held.raw_extra[name] for name, frame in held.extra.items()
        )

        def write(part, frame, described, copy_to=None):
            copies = [] if copy_to is None else [csv_file(copy_to)]
            try:
                described.update(stored_frames.write_frame(frame, csv_file(part), copies))
            except UnicodeEncodeError:
                stored_frames.refuse_unstorable_texts(frame)
                raise
            record[part] = described
            if copy_to is not None:
                record[copy_to] = dict({"same_as": part}, **{key: described[key] for key in ("bytes", "sha256",
                                                                                            "newlines")})
            if run_folder is None:
                for file in [csv_file(part)] + copies:
                    log_run_file(self._tracker(), run_id, file)

        if held.raw is not None:
            write("raw-data", held.raw, stored_frames.describe(held.raw), "data" if data_same else None)
        if held.protected is not None:
            write("protected-data", held.protected, stored_frames.describe(held.protected))
        if held.raw_extra:
            write("raw-extra-data", self._stacked(held.raw_extra),
                  stored_frames.describe_stacked(held.raw_extra), "extra-data" if extra_same else None)
        if held.protected_extra:
            write("protected-extra-data", self._stacked(held.protected_extra),
                  stored_frames.describe_stacked(held.protected_extra))
        if held.data is not None and not data_same:
            write("data", held.data, stored_frames.describe(held.data))
        if held.extra and not extra_same:
            write("extra-data", self._stacked(held.extra), stored_frames.describe_stacked(held.extra))
        # The record lists the parts in the order of the files the loader reads.
        record = {part: record[part] for part in ("raw-data", "protected-data", "raw-extra-data",
                                                  "protected-extra-data", "data", "extra-data") if part in record}
        self._refuse_unloadable(record)
        columns_path = path_or_buf + COLUMNS_FILE
        stored_frames.write_record(columns_path, record)
        if run_folder is None:
            log_run_file(self._tracker(), run_id, columns_path)
        else:
            shutil.copy2(columns_path, os.path.join(run_folder, os.path.basename(columns_path)))
        # The lines of the files are freed now: several times the frame's size at once.
        release_free_memory()

    def _refuse_unloadable(self, record):
        """Refuse frames that a load would refuse, before their record is written: the processed
        frame's columns, as written, are the columns the meta information names, in its order."""
        if "data" not in record:
            return
        described = record["data"]
        described = record.get(described.get("same_as"), described)
        written = [str(column["name"]) for column in described["columns"]]
        named = [str(name) for name in self._meta.all_feature_names]
        if written != named:
            raise ValueError(
                f"The data set cannot be registered: its data frame's columns {written[:8]} are not the columns "
                f"{named[:8]} its meta information names, so the version would not load back. Load the frame "
                f"again with load_dataframe(frame), then set the target and split again."
            )

    def save_meta_info(self, path_or_buf, run_id):
        """Write the meta-information file ``<path_or_buf>.json`` (None: ``./<name>.json``)
        and add it to the run ``run_id``.

        The file also holds, under "digests", the SHA-256 digest of the column record and of
        the preprocessing file written beside it, so loading knows they were written and
        checks them.
        """
        if path_or_buf is None:
            check_registry_name(self.name, "data set name")
            path = "./" + self.name + ".json"
        else:
            path = path_or_buf + ".json"
        stem = path[: -len(".json")]
        digests = {
            os.path.basename(stem + suffix): stored_frames.file_digest(stem + suffix)
            for suffix in (COLUMNS_FILE, ".pkl") if os.path.isfile(stem + suffix)
        }
        identity = rows_identity(self)
        text = json.dumps(dict(self._meta.to_dict(), **{DIGESTS_KEY: digests, IDENTITY_KEY: identity,
                                                        IDENTITY_DIGEST_KEY: _identity_digest(identity, digests)}),
                          default=_numpy_plain)
        with open(path, "w", encoding="ascii") as handle:
            handle.write(text)
        log_run_file(self._tracker(), run_id, path)

    @staticmethod
    def _entry(client, name):
        """The store's registered entry of `name`, None where there is none."""
        return read_entry(client, name)

    def _refuse_model_entry(self, entry, name, advice="choose another name"):
        """Refuse a name whose entry (`_entry`) is a registered model's."""
        if entry is not None and entry.tags.get("artifact_type") != self.mlflow_tag:
            raise ValueError(
                f"The register name {name!r} is held by a registered model of the tracking store; {advice}."
            )

    def _next_version(self, client, name):
        versions = client.search_model_versions("name=" + "'" + name + "'")
        return 1 + max([int(v.version) for v in versions if v.name == name], default=0)

    @writes_store
    def register(self, name=None, description=None, tags=None, override=False):
        """Register the data set in the tracking store as a new version of ``name``.

        The frames, the meta-information file and the preprocessing state go into a new run of
        the data set's experiment; the version is created only once all of them are written,
        so a failed registration leaves the earlier versions as they were.

        Parameters
        ----------
        name : str, optional
            The register name; the data set's name when None.
        description : str, optional
            The version's description ("" when None).
        tags : dict, optional
            Version tags added after (and possibly replacing) "splitted", "dataset" and
            "data_splits".
        override : bool
            Add a version under a name that is already registered.
        """
        self._register_version(name, description, tags, override, keep_models=False)

    @writes_store
    def _register_version(self, name, description, tags, override, keep_models):
        """`register`; with `keep_models` the models trained on the earlier versions stay, and
        their versions (``{"name", "version"}`` mappings, `related_model_versions_`) are returned
        for the caller to delete once it has registered what replaces them."""
        # 1. What is registered, refused before the store is touched: the name, the frames as
        #    the data set made them, and the version's tags.
        register_name = self.name if name is None else name
        with all_or_nothing(undone_words("data set", register_name, True)) as registration:
            check_registry_name(register_name, "register name")
            description = "" if description is None else description
            held = self._held_frames()
            meta = self._meta
            splits = self._data_splits()  # "train" and "test" among them once the rows are split
            version_tags = {"splitted": "train" in splits, "dataset": register_name, "data_splits": splits}
            version_tags.update(tags or {})
            check_store_tags(version_tags, description)
            for frame in (held.raw, held.data, held.protected, *(held.raw_extra or {}).values(),
                          *(held.extra or {}).values(), *(held.protected_extra or {}).values()):
                if frame is not None:
                    stored_frames.refuse_unstorable_labels(frame)

            # 2. The name's one entry: a registered data set of that name (an entry a stopped
            #    registration left without a version counts for none, as in the listings), or a model's.
            client, experiment_id = self._tracker(), self.experiment_id
            entry = self._entry(client, register_name)
            if (not override and entry is not None and entry.latest_versions
                    and entry.tags.get("artifact_type") == self.mlflow_tag):
                raise ValueError(
                    f'The register name {register_name!r} is taken by a registered dataset: set argument "override" to '
                    'True to replace it, or choose another name'
                )
            self._refuse_model_entry(entry, register_name)

            # 3. A run of its own, marked as under way, its folder in the store's artifact folder.
            #    The store's writes run whole, a Ctrl-C landing in them raised once they returned:
            #    one before the version is written undoes every write made before the error is
            #    raised; one from the version on lets the registration end first (a few writes).
            run = None
            run_folder = None
            before = None
            stood = created_entry = False
            version = None
            # Rows loaded from an entry and filed now under another name are a data set of their own:
            # models trained on the entry they came from are not this one's. (Rows of this process's
            # own, filed under a second name, stay the rows its models were fitted on.)
            former_identity, former_origin = self.__dict__.get("_identity"), self.__dict__.get("_loaded_from")
            if former_origin is not None and former_origin[0] == former_identity and former_origin[1] != register_name:
                self.__dict__["_identity"] = uuid.uuid4().hex
                self.__dict__["_loaded_from"] = None
            try:
                with interrupts_held():
                    self._discard_abandoned_registrations(client, experiment_id)
                    run = client.create_run(experiment_id, tags={_REGISTERING_TAG: _registering_mark()})
                run_id = run.info.run_id
                run_folder = self._registration_folder(client, run, experiment_id)
                os.makedirs(run_folder, exist_ok=True)
                # 4. The version's meta information, then its files: the frames, the preprocessing
                #    state and last the meta information, which holds the digests of the files before it.
                before = meta.set_version_record(description, version_tags, self._next_version(client, register_name))
                with staging_folder() as folder:
                    prefix = folder + "/" + register_name
                    self._save_frames(prefix, run_id, run_folder, held)
                    self._save_state(prefix, run_id)
                    self.save_meta_info(prefix, run_id=run_id)
                    with interrupts_held():
                        # 5. The entry (when new) and the version that reads the run.
                        version, created_entry = create_version(
                            client, register_name, {"artifact_type": self.mlflow_tag}, "runs:/" + run_id, run_id,
                            description=description, tags=version_tags,
                        )
                        if int(version.version) != meta.version:
                            # Numbers of deleted versions are not reused; the file must hold the real one.
                            meta.set_version(int(version.version))
                            self.save_meta_info(prefix, run_id=run_id)
                        client.set_terminated(run_id, "FINISHED")
                        stood = True
                        registration.outcome = stood_words("data set", register_name, version.version)
                        # Its rows are filed under that name from now on: models of them are filed with it.
                        self.__dict__["_registered_as"] = (rows_identity(self), register_name)
                        # In this state it is that version: results made from it now record it.
                        note_dataset_filed(self, register_name, version.version)
                        # 6. Models trained on the earlier versions go once the new version stands, so
                        #    a failed or interrupted registration leaves them in place.
                        if keep_models:
                            return related_model_versions_(mlflow_client=client, dataset=register_name,
                                                           experiment_id=experiment_id)
                        delete_related_models_(mlflow_client=client, dataset=register_name,
                                               experiment_id=experiment_id)
            except BaseException as error:
                if stood:
                    # The version stands whole: what stopped or interrupted the removal of the models.
                    registration.tell(error, registration.outcome)
                    raise
                # Whatever stopped it (memory, a full disk, an interrupt), a registration that did not
                # stand leaves neither its files nor its run behind; the error raised is the one that
                # stopped it.
                if before is not None:
                    meta.set_version_record(*before)
                self.__dict__["_identity"], self.__dict__["_loaded_from"] = former_identity, former_origin
                told = functools.partial(undone_words, "data set", register_name)
                undone = undo_held(
                    lambda: version is not None and delete_version(client, register_name, version.version, version),
                    # Versions other processes registered meanwhile keep the entry.
                    lambda: created_entry and delete_entry_if_empty(client, register_name),
                    lambda: run is not None and client.set_terminated(run.info.run_id, "FAILED"),
                    lambda: run is not None and _discard_run(client, run.info.run_id, run_folder),
                    told=told,
                )
                registration.tell(error, told(undone))
                raise

    def _registration_folder(self, client, run, experiment_id):
        """The folder of the files of a registration's `run`, in the store's artifact folder
        (`run_files_folder`). Refused, before any file is written, when a load would not follow
        the run's recorded location to it: its experiment keeps its runs outside the store's
        artifact folder (made by another tool, or edited)."""
        _, _, artifact_root = get_mlflow_config()
        run_folder = run_files_folder(experiment_id, run.info.run_id)
        try:
            found = _found_run_folder(run.info.artifact_uri, artifact_root, experiment_id, run.info.run_id)
        except ValueError:
            found = None  # not on the local disk
        if found is None or os.path.realpath(found) != os.path.realpath(run_folder):
            location = client.get_experiment(experiment_id).artifact_location
            raise ValueError(
                f"The data set cannot be registered in the experiment {self.experiment_name!r} of the tracking "
                f"store: it keeps its runs at {location}, outside the store's artifact folder {artifact_root}, "
                f"where loading does not look for them. Register it from a data set of another experiment "
                f"(LocalDataSet(experiment_name=...))."
            )
        return run_folder

    def _discard_abandoned_registrations(self, client, experiment_id):
        """Remove the runs of registrations whose process was killed before they stood (no
        version reads them). The run of a version that stands keeps its tag until its process is
        gone, then loses it here: a registration stopped before its version leaves no version,
        and one stopped after it leaves it whole (its run is marked finished, by this call's
        process or at the next opening of the store)."""
        from mlflow.exceptions import MlflowException

        runs = client.search_runs([experiment_id], filter_string=f"tags.`{_REGISTERING_TAG}` LIKE '%'")
        for run in runs:
            if not _process_gone(run.data.tags.get(_REGISTERING_TAG, "")):
                continue
            run_id = run.info.run_id
            if client.search_model_versions(f"run_id = '{run_id}'"):
                try:
                    if run.info.status == "RUNNING":
                        client.set_terminated(run_id, "FINISHED")
                    client.delete_tag(run_id, _REGISTERING_TAG)
                except MlflowException:
                    pass  # taken off meanwhile by another process
                continue
            try:
                _discard_run(client, run_id, run_files_folder(experiment_id, run_id))
            except MlflowException:
                pass  # removed meanwhile by another process

    def _run_folder(self, client, name, run_id):
        """The local artifact folder of a registered version's run, inside the store's folder."""
        from mlflow.exceptions import MlflowException

        try:
            run = client.get_run(run_id)
        except MlflowException:
            raise ValueError(f"Cannot find the run of registered dataset {name}.") from None
        _, _, artifact_root = get_mlflow_config()
        return self._checked_run_folder(name, run_id, run.info.artifact_uri, run.info.experiment_id, artifact_root)

    @staticmethod
    def _checked_run_folder(name, run_id, artifact_uri, experiment_id, artifact_root):
        folder = _found_run_folder(artifact_uri, artifact_root, experiment_id, run_id)
        if folder is None:
            raise ValueError(
                f"The files of registered dataset {name} lie outside the tracking store's artifact folder."
            )
        if not os.path.isfile(folder + "/" + name + "-data.csv"):
            raise FileNotFoundError(f"The registered dataset {name} has no file {name}-data.csv in its run.")
        return folder

    def _refuse_another_versions_run(self, name, number, run_id, recorded):
        """Refuse version `number` when the run it names is that of another version of `name`
        (its record holds the number `recorded`, and that version names the same run): its row
        was edited or mixed up, and the rows read would be told as those of `number`.

        A record whose number no version of that run holds is the version's own: a registration
        stopped right after the store numbered its version may have left the number it expected.
        """
        if not isinstance(recorded, int) or isinstance(recorded, bool) or recorded == number:
            return
        from mlflow.exceptions import MlflowException

        try:
            other = self._tracker().get_model_version(name, str(recorded))
        except MlflowException:
            return
        if other.run_id == run_id:
            raise ValueError(
                f"The registered dataset {name} version {number} names the run {run_id} of its version "
                f"{recorded}, whose files record version {recorded}: the version's entry in the store was edited "
                f"or mixed up. Load version {recorded}, or register the data set again."
            )

    def _registered_from_tables(self, name, version):
        """(run id, version number, run folder) of a registered version read from the store's
        tables without opening MLflow, or None where MLflow should answer: a new process that
        only loads a data set does not wait for MLflow's import and schema check."""
        from vantor.utils.adapters import mlflow_tables

        home = self.__dict__.get("_store_home")
        if home is None or "_mlflow_client" in self.__dict__:
            return None
        found = mlflow_tables.registered_version(os.path.join(home, STORE_DATABASE), store_template_folder(), name,
                                                 version, "artifact_type", self.mlflow_tag)
        if found is None:
            return None
        run_id, number, artifact_uri, experiment_id = found
        folder = self._checked_run_folder(name, run_id, artifact_uri, experiment_id,
                                          os.path.join(mlflow_home_path(), "mlruns"))
        return run_id, number, folder

    def _registered_run_id(self, client, name, version):
        import warnings

        from mlflow.exceptions import MlflowException

        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # version stages are deprecated in the store
                latest = client.get_latest_versions(name=name)
        except MlflowException:
            raise ValueError("Cannot find registered dataset " + name + ".") from None
        if version is None:
            if not latest:
                raise ValueError(f"The registered dataset {name} has no version.")
            try:
                return client.get_model_version(name, latest[0].version).run_id, int(latest[0].version)
            except MlflowException:
                raise ValueError(
                    f"The registered dataset {name} version {latest[0].version} was deleted while it was "
                    f"being loaded."
                ) from None
        try:
            return client.get_model_version(name, str(version)).run_id, int(version)
        except MlflowException:
            raise ValueError("Cannot find registered dataset version " + str(version) + ".") from None

    @staticmethod
    def _legacy_split_rows(path, label, columns=None):
        """(split name, rows) pairs of a stacked file written without a column record.

        Split names are read as text, so a name of digits keeps its form; each split's rows are
        numbered from 0.
        """
        stacked = pd.read_csv(path, dtype={label: str})
        for split in stacked[label].unique():
            rows = stacked[stacked[label] == split]
            rows = rows.drop(columns=[label]) if columns is None else rows[columns]
            yield split, rows.reset_index(drop=True)

    def _read_typed(self, name, path, record):
        """The frames of a registered version, read with the record of their columns."""
        frames = {}

        def file_of(part):
            file = path + "-" + part + ".csv"
            if not os.path.isfile(file):
                raise ValueError(f"The registered dataset {name} has no file {os.path.basename(file)} in its run.")
            return file

        def same_as(part, source):
            # The source was read and checked already: a copy holding its bytes is checked too.
            described, checked = record[part], record[source]
            if described.get("sha256") != checked.get("sha256") or described.get("bytes") != checked.get("bytes"):
                stored_frames.check_file(file_of(part), described, name)
            elif not stored_frames.same_bytes(file_of(part), file_of(source)):
                raise stored_frames.StoredFrameError(
                    f"The registered dataset {name} has a damaged file {file_of(part)}: it no longer "
                    f"holds the rows of {os.path.basename(file_of(source))}."
                )
            return frames[source]

        def read(part, reader, *args):
            # A copy linked to the file is damaged with it: the message names both.
            try:
                return reader(file_of(part), record[part], *args)
            except stored_frames.StoredFrameError as error:
                linked = [file_of(copy) for copy, described in record.items()
                          if isinstance(described, dict) and described.get("same_as") == part
                          and os.path.isfile(path + "-" + copy + ".csv")
                          and os.path.samefile(file_of(copy), file_of(part))]
                if not linked:
                    raise
                raise stored_frames.StoredFrameError(
                    f"{str(error).rstrip('.')}; {', '.join(linked)} is the same file, linked to it."
                ) from None

        for part in ("raw-data", "protected-data"):
            if part in record:
                frames[part] = read(part, stored_frames.read_frame, name)
        # The label as the data set will read it once the raw data read here is its own.
        label = _split_label(frames["raw-data"].columns) if "raw-data" in frames else self._extra_data_colname
        for part in ("raw-extra-data", "protected-extra-data"):
            if part in record:
                frames[part] = read(part, stored_frames.read_stacked, label, name)
        if "data" not in record:
            raise stored_frames.StoredFrameError(
                f"The registered dataset {name} has a damaged file {path + COLUMNS_FILE}: it records no "
                f"processed data for {os.path.basename(file_of('data'))}."
            )
        if record["data"].get("same_as") == "raw-data":
            frames["data"] = same_as("data", "raw-data")
        else:
            frames["data"] = stored_frames.read_frame(file_of("data"), record["data"], name)
        if "extra-data" in record and record["extra-data"].get("same_as") == "raw-extra-data":
            same_as("extra-data", "raw-extra-data")
        elif "extra-data" in record:
            frames["extra-data"] = stored_frames.read_stacked(file_of("extra-data"), record["extra-data"], label,
                                                              name)
        return frames

    def _read_legacy(self, path):
        """The frames of a version written before the column record existed, read as then."""
        frames = {}
        for part in ("raw-data", "protected-data"):
            if os.path.isfile(path + "-" + part + ".csv"):
                frames[part] = pd.read_csv(path + "-" + part + ".csv")
        raw = frames["raw-data"] if "raw-data" in frames else self._held_frames().raw
        label = _split_label(raw.columns) if "raw-data" in frames else self._extra_data_colname
        if os.path.isfile(path + "-raw-extra-data.csv"):
            frames["raw-extra-data"] = list(
                self._legacy_split_rows(path + "-raw-extra-data.csv", label, list(raw.columns))
            )
        if os.path.isfile(path + "-protected-extra-data.csv"):
            frames["protected-extra-data"] = list(self._legacy_split_rows(path + "-protected-extra-data.csv", label))
        frames["data"] = pd.read_csv(path + "-data.csv")
        if os.path.isfile(path + "-extra-data.csv"):
            frames["extra-data"] = list(
                self._legacy_split_rows(path + "-extra-data.csv", label, list(frames["data"].columns))
            )
        return frames

    @staticmethod
    def _read_meta(name, path):
        """The meta information of a registered version, the digests it holds of the files
        beside it (none for versions written before digests existed) and the identity of its
        rows (None for versions written before it was kept)."""
        file = path + ".json"
        try:
            with open(file, encoding="utf-8") as handle:
                content = json.load(handle)
            digests = content.pop(DIGESTS_KEY, {})
            identity = content.pop(IDENTITY_KEY, None)
            identity_digest = content.pop(IDENTITY_DIGEST_KEY, None)
            if identity is not None and not isinstance(identity, str):
                raise ValueError(f"its {IDENTITY_KEY!r} is no text")
            if not isinstance(digests, dict) or not all(
                isinstance(key, str) and isinstance(value, str) for key, value in digests.items()
            ):
                raise ValueError(f"its {DIGESTS_KEY!r} are no mapping of file names to digests")
            # A version written before the identity had a digest has none; one written since
            # always does.
            if identity_digest is not None and identity_digest != _identity_digest(identity, digests):
                raise ValueError(f"its {IDENTITY_KEY!r} is not the identity of the rows it was registered with "
                                 "(edited by hand, or copied from another data set's file). Load another version, or "
                                 "register the data set again")
            return DataMetaInfo(**content), digests, identity
        except (ValueError, TypeError, KeyError, AttributeError) as error:
            raise ValueError(f"The registered dataset {name} has a damaged file {file}: {error}") from None

    @staticmethod
    def _check_digests(name, folder, digests):
        """Refuse a version whose recorded files are missing or are not the files written."""
        for file_name, digest in digests.items():
            file = os.path.join(folder, file_name)
            if os.path.basename(file_name) != file_name or not os.path.isfile(file):
                raise ValueError(
                    f"The registered dataset {name} has no file {file} in its run, though it was written."
                )
            if stored_frames.file_digest(file) != digest:
                raise stored_frames.StoredFrameError(
                    f"The registered dataset {name} has a damaged file {file}: its SHA-256 digest is not the "
                    f"one written (edited)."
                )

    def _read_recorded(self, name, path):
        """The frames of a version with a column record; a record that does not describe its
        files is refused with the record's file named."""
        record_file = path + COLUMNS_FILE
        record = stored_frames.read_record(record_file, name)
        try:
            return self._read_typed(name, path, record)
        except stored_frames.StoredFrameError:
            raise
        except (TypeError, ValueError, KeyError, IndexError, AttributeError) as error:
            raise stored_frames.StoredFrameError(
                f"The registered dataset {name} has a damaged file {record_file}: it does not describe the "
                f"frames ({type(error).__name__}: {error})."
            ) from None

    @staticmethod
    def _check_stored(name, path, meta, frames):
        """Refuse a version whose files do not fit together, before anything is changed."""
        meta_file = path + ".json"
        data_file = path + "-data.csv"
        bad_types = sorted({str(t) for t in meta.all_feature_types if t not in FEATURE_TYPES})
        if bad_types:
            raise ValueError(
                f"The registered dataset {name} has a damaged file {meta_file}: feature types {bad_types} "
                f"are none of {list(FEATURE_TYPES)}."
            )
        columns = [str(column) for column in frames["data"].columns]
        if columns != [str(column) for column in meta.all_feature_names]:
            raise ValueError(
                f"The registered dataset {name} has a damaged file {data_file}: its columns {columns[:8]} "
                f"are not the columns {meta.all_feature_names[:8]} of {os.path.basename(meta_file)}."
            )
        n_rows = len(frames["data"])
        for field in ("raw_train_idx", "raw_test_idx", "inactive_sample_idx", "inactive_sample_idx_train",
                      "inactive_sample_idx_test"):
            positions = getattr(meta, field)
            if positions is None:
                continue
            array = np.asarray(positions)
            if array.size and (array.dtype.kind not in "iu" or array.min() < 0 or array.max() >= n_rows):
                raise ValueError(
                    f"The registered dataset {name} has damaged files: {os.path.basename(meta_file)} holds "
                    f"{field.replace('raw_', '')} positions outside the {n_rows} rows of {data_file}."
                )
        raw, protected = frames.get("raw-data"), frames.get("protected-data")
        if raw is not None and protected is not None and len(raw) != len(protected):
            raise ValueError(
                f"The registered dataset {name} has a damaged file {path}-protected-data.csv: it holds "
                f"{len(protected)} rows, the raw data {len(raw)}."
            )

    @_filed_once_loaded
    @changes_state
    @reads_store
    def load_registered_data(self, name, version=None):
        """Fill this data set from version ``version`` (None: the latest) of a registered one.

        Every file of the version is read and checked before anything changes; the frames come
        back with the column types they were registered with. Loading the preprocessing state
        unpickles the run's ``<name>.pkl``, which runs code from that file: load only data sets
        from a tracking store you trust.

        Raises
        ------
        ValueError
            For a name or version that is not registered, and for a version whose files are
            missing, cut short or do not fit together (the message names the file).
        """
        self._load_registered(name, version, state=True)

    @_filed_once_loaded
    @changes_state
    @reads_store
    def _load_registered_frames(self, name, version=None):
        """`load_registered_data` without reading the preprocessing state: its file is checked
        (its digest, its opcodes) but not unpickled, and stays unread until the data set's
        preprocessing is first used (`_take_deferred_state`). A registration meanwhile carries
        the file over to the new version as it is. What the dashboard's hub calls to open,
        preview and re-register a data set."""
        self._load_registered(name, version, state=False)

    def _take_deferred_state(self):
        """Unpickle the preprocessing state whose reading `_load_registered_frames` put off, once
        its file is checked to be the one that was loaded; nothing when none waits."""
        deferred = self.__dict__.pop("_deferred_state", None)
        if deferred is None:
            return
        name, path, digest = deferred
        # The state read is the version's own: a data set that was the version stays it.
        filed = dataset_filed_now(self)
        try:
            if not os.path.isfile(path) or stored_frames.file_digest(path) != digest:
                raise ValueError("it is not the file that was loaded (edited or removed since)")
            self.load_preprocessing(path)
            if filed:
                note_dataset_filed(self, name, self._meta.version)
        except Exception as error:
            self.__dict__["_deferred_state"] = deferred
            raise ValueError(
                f"The registered dataset {name} has a damaged file {path}: {type(error).__name__}: {error}"
            ) from None

    def _save_state(self, prefix, run_id):
        """Write the preprocessing state beside the frames of a registration: the file read
        back, byte for byte, while its reading is put off; else `save_preprocessing`."""
        deferred = self.__dict__.get("_deferred_state")
        if deferred is None:
            self.save_preprocessing(prefix, run_id=run_id)
            return
        name, path, digest = deferred
        shutil.copyfile(path, prefix + ".pkl")
        if stored_frames.file_digest(prefix + ".pkl") != digest:
            raise ValueError(f"The registered dataset {name} has a damaged file {path}: it is not the file that "
                             f"was loaded (edited or removed since).")
        log_run_file(self._tracker(), run_id, prefix + ".pkl")

    def _load_registered(self, name, version, state):
        check_registry_name(name, "register name")
        found = self._registered_from_tables(name, version)
        if found is not None:
            run_id, number, folder = found
        else:
            client = self._tracker()
            self._refuse_model_entry(self._entry(client, name), name,
                                     "load it with the model zoo's load_registered_model")
            run_id, number = self._registered_run_id(client, name, version)
            folder = self._run_folder(client, name, run_id)
        path = folder + "/" + name
        if not os.path.isfile(path + ".json"):
            raise ValueError(
                f"The registered dataset {name} has no file {name}.json (its meta information) in its run."
            )
        meta, digests, identity = self._read_meta(name, path)
        self._refuse_another_versions_run(name, number, run_id, meta.version)
        self._check_digests(name, folder, digests)
        if os.path.isfile(path + ".pkl"):
            _check_pickle(name, path + ".pkl")
        if name + COLUMNS_FILE in digests or os.path.isfile(path + COLUMNS_FILE):
            frames = self._read_recorded(name, path)
        else:
            # Written before column records existed.
            frames = self._read_legacy(path)
        self._check_stored(name, path, meta, frames)
        # A registration stopped right after the store numbered its version may have left the
        # file with the number it expected.
        meta.set_version(number)
        stored_state = os.path.isfile(path + ".pkl")
        # The state this data set put off reading before is no longer its own.
        self.__dict__.pop("_deferred_state", None)
        if stored_state and not state:
            digest = digests.get(name + ".pkl") or stored_frames.file_digest(path + ".pkl")
            self._install_stored(name, frames, meta, None)
            self._take_stored_identity(identity, run_id, name)
            self.__dict__["_deferred_state"] = (name, path + ".pkl", digest)
            return

        def load_preprocessing():
            try:
                self.load_preprocessing(path + ".pkl")
            except Exception as error:
                raise ValueError(
                    f"The registered dataset {name} has a damaged file {path}.pkl: {type(error).__name__}: {error}"
                ) from None

        self._install_stored(name, frames, meta, load_preprocessing if stored_state else None)
        self._take_stored_identity(identity, run_id, name)

    def _take_stored_identity(self, identity, run_id, name):
        # The rows are those registered: a version written before it kept their identity is
        # given one of its own, the same at every load.
        self.__dict__["_identity"] = identity or "registered-" + str(run_id) + "-" + name
        self.__dict__["_registered_as"] = self.__dict__["_loaded_from"] = (self.__dict__["_identity"], name)

    @writes_store
    def delete_registered_data(self, name):
        """Delete the registered data set ``name`` (its runs and files stay in the store).

        Raises
        ------
        ValueError
            When no data set is registered under ``name``, or the store refuses the deletion.
        """
        check_registry_name(name, "register name")
        client = self._tracker()
        entry = self._entry(client, name)
        if entry is None:
            raise ValueError(
                f"Cannot delete registered dataset {name}: no dataset is registered under that name "
                f"(list_registered_data() lists those that are)."
            )
        self._refuse_model_entry(entry, name)
        # Deleted meanwhile by another process: gone, as asked.
        delete_whole_entry(client, name, f"registered dataset {name}")
