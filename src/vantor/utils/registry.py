"""Tables of what the tracking store holds, and deletion of models trained on a data set.

Every function takes the caller's :class:`mlflow.MlflowClient` first and keeps no state.
"""

import functools
import hashlib
import json

import pandas as pd

from vantor.exceptions import InvalidArgument
from vantor.utils.constants import VANTOR_DATASET_TAG, VANTOR_MODEL_TAG
from vantor.utils.helper import clear_mlflow_run_system_tag, convert_timestamp_to_datetime
from vantor.utils.mlflow import REGISTERING_TAG, refused_write

MODEL_SUMMARY_COLUMNS = ["Name", "Latest Version"]
VERSION_COLUMNS = ["Name", "Description", "Tags", "Version"]
DATA_SUMMARY_COLUMNS = ["Name", "Latest Version", "Updated Time"]
DATA_VERSION_COLUMNS = ["Name", "Description", "Tags", "Version", "Updated Time"]
_RUN_COLUMNS = ["Id", "Name", "Start Time", "Tags"]
# What each listed result was made from, after the run's columns; empty for results registered
# before results recorded it, and for a data set or model of no registered version.
MADE_FROM_COLUMNS = ["Data", "Data Version", "Model", "Model Version"]
TEST_COLUMNS = _RUN_COLUMNS + MADE_FROM_COLUMNS
_MADE_FROM_FIELDS = ("data", "data_version", "model", "model_version")
# The tags of a run that record what its records were made from: this prefix and a digest of
# the record's name (a record name may hold characters that a tag name may not), each holding
# JSON {"record", "data", "data_version", "model", "model_version"}.
MADE_FROM_PREFIX = "vantor.made_from."
# Marks a test run whose record is still being written; listings leave such runs out.
INCOMPLETE_TAG = "vantor.incomplete"
# The names of the records a run holds besides its own (results registered into the run of
# another one), as a JSON list.
RECORDS_TAG = "vantor.records"

# Quotes or a backslash in a name would let it end the quoted value of a filter text and add
# conditions of its own.
_FORBIDDEN_IN_FILTER = ("'", '"', "`", "\\")


# Registry names become file names of run artifacts and parts of filter texts.
_FORBIDDEN_IN_NAME = ("/", "\\", "..", ":", "\0", "'", '"', "`")
# A name becomes the stem of file names such as "<name>-protected-extra-data.csv", which file
# systems cap at 255 bytes; one limit serves the data-set, model and test registries alike.
MAX_NAME_BYTES = 200


def check_registry_name(name, what="name"):
    """Refuse a registry name that could leave its folder, change a filter text or make a file
    name too long for the file system.

    Raises
    ------
    InvalidArgument
        When ``name`` is no text, is empty, blank or ".", is longer than 200 bytes in UTF-8, or
        holds "/", "\\", "..", ":", NUL, a quote or a backtick.
    """
    if not isinstance(name, str) or not name:
        raise InvalidArgument(f"Invalid {what} {name!r}: expected a non-empty text.")
    size = len(name.encode("utf-8", errors="surrogatepass"))
    if size > MAX_NAME_BYTES:
        shown = name[:40] + "..."
        raise InvalidArgument(
            f"Invalid {what} {shown!r}: expected at most {MAX_NAME_BYTES} bytes (UTF-8), got {size}."
        )
    check_store_text(name, what)
    if name == "." or not name.strip():
        # The store takes a name as a path and refuses both.
        raise InvalidArgument(f"Invalid {what} {name!r}: expected a name that is not blank or '.'.")
    for part in _FORBIDDEN_IN_NAME:
        if part in name:
            raise InvalidArgument(f"Invalid {what} {name!r}: it may not contain {part!r}.")


def check_store_text(value, what):
    """Refuse a text (or the text form of a value) that the store cannot keep: one holding a lone
    surrogate, which no UTF-8 text holds.

    Raises
    ------
    InvalidArgument
        Naming `what` and the character.
    """
    text = value if isinstance(value, str) else str(value)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise InvalidArgument(
            f"Invalid {what} {text[:60]!r}: it holds {text[error.start]!r}, a lone surrogate that no UTF-8 text can "
            f"hold (the tracking store keeps its texts in UTF-8). Replace it, for example with "
            f"text.encode('utf-8', 'replace').decode().") from None


def check_store_tags(tags, description=None):
    """Refuse tags (a mapping) or a description the store cannot keep (`check_store_text`),
    before anything is written."""
    for key, value in (tags or {}).items():
        check_store_text(key, "tag name")
        check_store_text(value, f"value of tag {key!r}")
    if description is not None:
        check_store_text(description, "description")


def _all_pages(search, *args, **kwargs):
    """Every result of a paged store search, not only its first page."""
    results = []
    page_token = None
    while True:
        page = search(*args, page_token=page_token, **kwargs)
        results.extend(page)
        page_token = page.token
        if not page_token:
            return results


def _quoted(value, what):
    text = str(value)
    if any(char in text for char in _FORBIDDEN_IN_FILTER):
        raise InvalidArgument(
            f"Invalid {what} {text!r}: quotes and backslashes are not allowed in registry names."
        )
    return "'" + text + "'"


def _table(rows, columns):
    return pd.DataFrame(rows, columns=columns)


def _model_summary_row(record):
    return [record.name, record.latest_versions[0].version]


def _data_summary_row(record):
    return _model_summary_row(record) + [convert_timestamp_to_datetime(record.last_updated_timestamp)]


def _version_row(version):
    return [version.name, version.description, version.tags, version.version]


def _data_version_row(version):
    return _version_row(version) + [convert_timestamp_to_datetime(version.last_updated_timestamp)]


def run_records(run):
    """The names of the records a test run holds: its own name, then those registered into it."""
    try:
        others = json.loads(run.data.tags.get(RECORDS_TAG, "[]"))
    except ValueError:
        others = []
    return [run.info.run_name] + [name for name in others if name != run.info.run_name]


def made_from_tag(record):
    """The name of the run tag that records what the record `record` was made from."""
    return MADE_FROM_PREFIX + hashlib.blake2b(record.encode("utf-8"), digest_size=8).hexdigest()


def _made_from_fields(tags, record):
    """The data set, its version, the model and its version a record was made from, as its run's
    tag records them; Nones where no tag does (a result registered before they were recorded)."""
    try:
        found = json.loads(tags.get(made_from_tag(record), "null"))
    except ValueError:
        found = None
    if not isinstance(found, dict) or found.get("record") != record:
        return [None] * len(_MADE_FROM_FIELDS)
    return [found.get(field) for field in _MADE_FROM_FIELDS]


def _test_rows(run, name=None):
    info = run.info
    every = clear_mlflow_run_system_tag(run)
    tags = {key: value for key, value in every.items()
            if key not in (RECORDS_TAG, REGISTERING_TAG) and not key.startswith(MADE_FROM_PREFIX)}
    return [[info.run_id, record, convert_timestamp_to_datetime(info.start_time), dict(tags)]
            + _made_from_fields(every, record)
            for record in run_records(run) if name is None or record == name]


def _record_mapping(record):
    mapping = dict(record)
    if "latest_versions" in mapping:
        mapping["latest_versions"] = [dict(version) for version in record.latest_versions]
    return mapping


def _versions_filter(name):
    return "name=" + _quoted(name, "name")


def _filter_model_condition(experiment_id=None):
    """Filter text selecting registered models of every model zoo, or of one experiment's."""
    condition = "tags.artifact_type = '" + VANTOR_MODEL_TAG + "'"
    if experiment_id is None:
        return condition
    return condition + " AND tags.experiment_id = " + _quoted(experiment_id, "experiment id")


def _whole_entries(mlflow_client, filter_string):
    """The registered entries that hold at least one version.

    A registration creates its entry just before its first version; a process stopped between
    the two leaves an entry with nothing to load, which listings leave out.
    """
    records = _all_pages(mlflow_client.search_registered_models, filter_string=filter_string)
    return [record for record in records if record.latest_versions]


def _list_models(mlflow_client, name=None, experiment_id=None, format="frame"):
    if name is None:
        records = _whole_entries(mlflow_client, _filter_model_condition(experiment_id))
        if format == "list":
            return [_record_mapping(record) for record in records]
        return _table([_model_summary_row(record) for record in records], MODEL_SUMMARY_COLUMNS)
    versions = _all_pages(mlflow_client.search_model_versions, _versions_filter(name))
    if format == "list":
        return [dict(version) for version in versions]
    return _table([_version_row(version) for version in versions], VERSION_COLUMNS)


# Names per query of `_versions_of`: well below what a database takes as the values of one IN.
_NAMES_PER_QUERY = 500


def _versions_of(mlflow_client, names):
    """Name -> its versions, for every one of `names`, each name's in the order a query of that
    name alone gives them (the store orders by update time, name and version, a total order):
    one query per `_NAMES_PER_QUERY` names rather than one per name."""
    found = {name: [] for name in names}
    names = list(found)
    for start in range(0, len(names), _NAMES_PER_QUERY):
        listed = ", ".join(_quoted(name, "name") for name in names[start:start + _NAMES_PER_QUERY])
        for version in _all_pages(mlflow_client.search_model_versions, "name IN (" + listed + ")"):
            if version.name in found:
                found[version.name].append(version)
    return found


def model_versions(mlflow_client, experiment_id=None):
    """(name, its versions) of every registered model of every zoo (or of one experiment's), in
    the summary's order, each one's versions in the order a query of its name gives them."""
    records = _whole_entries(mlflow_client, _filter_model_condition(experiment_id))
    versions = _versions_of(mlflow_client, [record.name for record in records])
    return [(record.name, versions[record.name]) for record in records]


def _list_models_all(mlflow_client, experiment_id=None, format="frame"):
    listed = model_versions(mlflow_client, experiment_id)
    if format == "list":
        return [dict(version) for _, versions in listed for version in versions]
    return [_table([_version_row(version) for version in versions], VERSION_COLUMNS) for _, versions in listed]


def first_version_tags(mlflow_client, names):
    """Name -> the tags of the first version that `list_registered_data_(client, name)` lists,
    for every one of `names` that has a version, read in one query of the store."""
    names = list(dict.fromkeys(names))
    for name in names:
        check_registry_name(name, "register name")
    return {name: versions[0].tags for name, versions in _versions_of(mlflow_client, names).items() if versions}


def list_registered_models_(mlflow_client, name=None, experiment_id=None, format="frame", flat=False):
    """List registered models: a summary, one name's versions, or every model's versions.

    Without a name and with ``flat`` false the summary covers the models of every model zoo,
    whatever ``experiment_id`` says; with ``flat`` true it gives one version table per model
    of that experiment. ``format="list"`` gives plain mappings instead of tables.
    """
    if name is None and flat:
        return _list_models_all(mlflow_client, experiment_id, format)
    if name is None:
        return _list_models(mlflow_client, name=None, experiment_id=None, format=format)
    return _list_models(mlflow_client, name, experiment_id, format)


def list_registered_data_(mlflow_client, name=None):
    """List registered data sets, or the versions of one registered name."""
    if name is None:
        records = _whole_entries(mlflow_client, "tags.artifact_type = '" + VANTOR_DATASET_TAG + "'")
        return _table([_data_summary_row(record) for record in records], DATA_SUMMARY_COLUMNS)
    check_registry_name(name, "register name")
    versions = _all_pages(mlflow_client.search_model_versions, _versions_filter(name))
    return _table([_data_version_row(version) for version in versions], DATA_VERSION_COLUMNS)


def is_whole_run(run):
    """Whether a test run's registration finished (its record is written)."""
    return INCOMPLETE_TAG not in run.data.tags


def list_registered_tests_(mlflow_client, name=None, experiment_id=None):
    """List the registered test results (runs) of a test suite's experiment; runs whose
    registration did not finish are left out."""
    if name is not None:
        _quoted(name, "name")  # a name the store's filters could not hold is refused as before
    runs = _all_pages(mlflow_client.search_runs, experiment_id)
    rows = [row for run in runs if is_whole_run(run) for row in _test_rows(run, name)]
    table = _table([row[:len(_RUN_COLUMNS)] for row in rows], _RUN_COLUMNS)
    # Versions and names as they were recorded, None where none is (never a number made a float).
    for position, column in enumerate(MADE_FROM_COLUMNS, start=len(_RUN_COLUMNS)):
        table[column] = pd.Series([row[position] for row in rows], index=table.index, dtype=object)
    return table


def _versions_trained_on(mlflow_client, name, dataset, experiment_id):
    """Versions of ``name`` trained on ``dataset``, and whether that is every version."""
    # The store's filter matches names loosely (patterns, case); act only on exact rows.
    details = [version for version in _all_pages(mlflow_client.search_model_versions, _versions_filter(name))
               if version.name == name]
    # Each with its run and making time as read: a deletion takes that version only while it is
    # still that one (another process may delete the entry and make it anew, numbering from 1).
    matching = [
        {"name": name, "version": int(version.version), "run_id": version.run_id,
         "creation_timestamp": version.creation_timestamp}
        for version in details
        # A version registered without a data set is no one's to delete.
        if version.tags.get("dataset") == dataset
    ]
    # An entry without versions stays: there is nothing of the data set in it.
    return matching, bool(matching) and len(matching) == len(details)


def _changed_meanwhile(what, name):
    return ValueError(f"Cannot delete {what}: another process changed the registered model {name} while it was "
                      "being deleted (it registered or deleted a version of it meanwhile). Refresh the list and try "
                      "again.")


def _in_database_words(error):
    """Whether an MLflow error carries the database's own text (SQL, a driver's error)."""
    return "[SQL:" in error.message or "Error)" in error.message


def _gone(error):
    """Whether `error` says that the entry is no longer in the store (deleted by another process)."""
    text = str(error).lower()
    # The last words are the database's for a write to the entry's row after it was deleted.
    return (getattr(error, "error_code", None) == "RESOURCE_DOES_NOT_EXIST" or "not found" in text
            or "0 were matched" in text)


def _delete(mlflow_client, versions, names):
    """Delete `versions` and then the entries `names`. What another process deleted meanwhile is
    gone as asked; an entry that another process gave a version meanwhile stays, with that
    version only. A deletion the store refuses otherwise is told in words of our own, never in
    the database's."""
    for entry in versions:
        what = f"version {entry['version']} of registered model {entry['name']}"
        # Versions read from the store carry how they were read; those a caller names by number
        # alone are deleted by number.
        read = entry if "creation_timestamp" in entry else None
        _delete_one(functools.partial(delete_version, mlflow_client, entry["name"], entry["version"], read),
                    what, entry["name"])
    for name in names:
        _delete_one(lambda: delete_entry_if_empty(mlflow_client, name), f"registered model {name}", name)


def delete_version(mlflow_client, name, version, read=None):
    """Delete version `version` of the registered entry `name`; where `read` is the version as
    it was read (an MLflow model version, or a mapping with its "run_id" and
    "creation_timestamp"), only while it is still that one: False, with nothing deleted, where
    it is gone or is another one now (the entry deleted and made again by other processes
    meanwhile, numbering its versions from 1 again)."""
    from vantor.utils.adapters.mlflow_parts import delete_version_read

    if read is None:
        mlflow_client.delete_model_version(name=name, version=version)
        return True
    if not isinstance(read, dict):
        read = {"run_id": read.run_id, "creation_timestamp": read.creation_timestamp}
    return delete_version_read(mlflow_client, name, version, read["run_id"], read["creation_timestamp"])


def delete_entry_if_empty(mlflow_client, name):
    """Delete the registered entry `name` if it holds no version; False, with the entry kept,
    when another process registered a version of it (which deleting the entry would take along)."""
    from vantor.utils.adapters.mlflow_parts import delete_entry_without_versions

    return delete_entry_without_versions(mlflow_client, name)


def _delete_one(delete, what, name, attempts=1):
    """Run `delete`, up to `attempts` times while another process changes the entry meanwhile."""
    from mlflow.exceptions import MlflowException

    for attempt in range(attempts):
        try:
            delete()
            return
        except Exception as error:
            if _gone(error):
                return
            if refused_write(error) is not None:
                raise
            if isinstance(error, MlflowException) and not _in_database_words(error):
                raise ValueError(f"Cannot delete {what}: {error.message}") from None
            if attempt + 1 == attempts:
                raise _changed_meanwhile(what, name) from None


def delete_whole_entry(mlflow_client, name, what):
    """Delete the registered entry `name` with every version it holds, trying again while another
    process registers versions of it meanwhile; an entry deleted meanwhile is gone as asked."""
    _delete_one(lambda: mlflow_client.delete_registered_model(name=name), what, name, attempts=3)


# Reads of an entry whose tags came back without the registry's mark, before it is taken as one
# without the mark: the store reads an entry and its tags apart, so another process deleting
# it (or making it anew) in between shows the entry without its tags.
_ENTRY_READS = 3


def read_entry(mlflow_client, name):
    """The store's registered entry `name`, None where there is none."""
    from mlflow.exceptions import MlflowException

    entry = None
    for _ in range(_ENTRY_READS):
        try:
            entry = mlflow_client.get_registered_model(name)
        except MlflowException:
            return None
        if "artifact_type" in entry.tags:
            return entry
    return entry


def create_version(mlflow_client, name, entry_tags, *args, **kwargs):
    """Create a version of the registered entry `name` (made with `entry_tags` when missing),
    with the arguments of `create_model_version`. Returns ``(version, whether this call made the
    entry)``.

    Another process may delete the entry between its making and the version's; it is made
    again, a few times, before the call says that other processes keep changing it.
    """
    from mlflow.exceptions import MlflowException

    for _ in range(3):
        created = False
        try:
            mlflow_client.create_registered_model(name, tags=entry_tags)
            created = True
        except MlflowException as error:
            if refused_write(error) is not None:
                raise
        try:
            return mlflow_client.create_model_version(name, *args, **kwargs), created
        except MlflowException as error:
            # The entry is gone, or went while the version was written (the database refused the
            # version's row, which MLflow tells as a creation error).
            if refused_write(error) is not None or not (_gone(error) or _in_database_words(error)
                                                        or "creation error" in error.message.lower()):
                raise
    raise ValueError(f"Cannot register a version of {name}: other processes deleted its registered entry each "
                     "time it was made again. Try again once they are done.")


def delete_registered_model_(mlflow_client, name, dataset, experiment_id=None):
    """Delete the versions of model ``name`` trained on ``dataset``; the entry goes with its last."""
    names = list_registered_models_(mlflow_client, experiment_id=experiment_id)["Name"].tolist()
    versions, whole = ([], False)
    if name in names:
        versions, whole = _versions_trained_on(mlflow_client, name, dataset, experiment_id)
    _delete(mlflow_client, versions, [name] if whole else [])


def related_model_versions_(mlflow_client, dataset, experiment_id=None):
    """Every registered model version trained on ``dataset``, as ``{"name", "version"}`` mappings
    (with the "run_id" and "creation_timestamp" it was read with, which its deletion checks)."""
    names = list_registered_models_(mlflow_client, experiment_id=experiment_id)["Name"].tolist()
    versions = []
    for name in names:
        versions.extend(_versions_trained_on(mlflow_client, name, dataset, experiment_id)[0])
    return versions


def delete_model_versions_(mlflow_client, versions):
    """Delete `versions` (``{"name", "version"}`` mappings); an entry left without a version goes
    with them, one that holds others stays."""
    _delete(mlflow_client, versions, list(dict.fromkeys(entry["name"] for entry in versions)))


def delete_related_models_(mlflow_client, dataset, experiment_id=None):
    """Delete every registered model version trained on ``dataset``, before re-registering it."""
    delete_model_versions_(mlflow_client, related_model_versions_(mlflow_client, dataset, experiment_id))
