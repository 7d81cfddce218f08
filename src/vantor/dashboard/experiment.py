"""The dashboard's hub: one named experiment of the tracking store and what belongs to it.

The experiment's tags record its data set ("raw_dataset"), its processed data sets
("md_datasets"), its model links ("models", each "<data set>:<model>") and whether its panels
may switch data sets ("single_dataset"). Tags are re-read at every operation, so several hubs
of one name see each other's writes.
"""

import weakref

import pandas as pd

from vantor.data.local_dataset import LocalDataSet
from vantor.utils.constants import VANTOR_DATASET_TAG
from vantor.utils.helper import convert_timestamp_to_datetime
from vantor.utils.mlflow import get_mlflow_config, store_client, writes_store
from vantor.utils.optional import require_libraries
from vantor.utils.store_reads import kept_read

# The panels are widgets: without the dashboard extra the module says what to install.
require_libraries("vantor.dashboard.experiment", "ipywidgets", "ipyvue", "ipyvuetify")

from vantor.dashboard.panels import (  # noqa: E402
    DataProcessingPanel,
    DataSummaryPanel,
    EDA2DPanel,
    EDAMultivariatePanel,
    ExplainabilityPanel,
    FairnessPanel,
    ModelComparePanel,
    ModelLeaderboardPanel,
    ModelTestPanel,
    ModelTunePanel,
    ModelZooPanel,
    Scatter3DPanel,
    WeaknessSlicingPanel,
)
from vantor.dashboard.panels.base import mark_open_panels
from vantor.dashboard.panels.utils import dataset_info, latest_versions_trained_on  # noqa: E402

# Registered name -> built-in data set, registered by every hub when missing.
_DEMO_DATASETS = (
    ("Demo-BikeShare", "BikeSharing"),
    ("Demo-CalHouse", "CaliforniaHousing"),
    ("Demo-SimuCredit", "SimuCredit"),
    ("Demo-TwCredit", "TaiwanCredit"),
)
_DEMO_VERSIONS = "name IN (" + ", ".join("'" + name + "'" for name, _ in _DEMO_DATASETS) + ")"
# Versions read by the demo sets' look-up; a set none of them names is looked up by its name.
_DEMO_LOOKUP = 1000

# (store, experiment name) -> the open panels of this kernel on that experiment: what one of them
# (or the notebook) registers or deletes, every other one shows at once.
_OPEN_PANELS = {}
# The pages whose open panels are being brought up to date now: a panel that catches up on the
# way asks for it again, which the run under way covers.
_CATCHING_UP = set()


def _elements(text):
    """The elements of a name-set text, in stored order, duplicates dropped."""
    return list(dict.fromkeys(text.split(",")))


def _first_named(text):
    """The first element of a name set that names something ("{}" and "" name nothing)."""
    for element in _elements(text):
        if element not in ("{}", ""):
            return element
    return ""


# The hub's tags of an experiment that holds nothing yet.
_EMPTY_TAGS = {"md_datasets": "{}", "raw_dataset": "", "models": "{}"}


class Experiment:
    """The notebook dashboard's hub, bound to the tracking-store experiment `name`."""

    def __init__(self, name="Experiment"):
        from vantor.testsuite.local_testsuite import LocalTestSuite

        self.name = name
        self.clear_tag = False
        self._init_mlflow_settings()
        self._page_key = (get_mlflow_config()[1], name)
        self.ds = LocalDataSet()
        self._mz = None
        self.fs = LocalTestSuite(name=name)
        if self.clear_tag:
            self.clear()
        opened = self.__dict__.pop("_opened", None)
        tags = (opened if opened is not None and not self.clear_tag else self.get_mlflow_experiment()).tags
        if tags.get("raw_dataset"):
            # Opening reads the frames and the meta information; the preprocessing state is
            # unpickled only once it is used.
            self.ds._load_registered_frames(tags["raw_dataset"])
        self.register_name = None
        if "single_dataset" not in tags:
            self._write_tag("single_dataset", "True")
        self._register_bulitin_dataset()

    # -- binding --------------------------------------------------------------------------------
    @writes_store
    def _init_mlflow_settings(self):
        # A client on the store's URI, as the rest of the toolkit uses: the process-wide tracking
        # URI and active experiment stay the caller's.
        from mlflow.exceptions import MlflowException

        _, uri, _ = get_mlflow_config()
        self.mlflow_client = store_client(uri)
        # A hub reopened finds its experiment in one look-up, its tags with it (`_opened`).
        found = self.mlflow_client.get_experiment_by_name(self.name)
        if found is None:
            try:
                self.experiment_id = self.mlflow_client.create_experiment(
                    self.name, tags=dict(_EMPTY_TAGS)
                )
                return
            except MlflowException:  # made meanwhile by another process
                found = self.mlflow_client.get_experiment_by_name(self.name)
        self.experiment_id = dict(found)["experiment_id"]
        if found.lifecycle_stage == "active":
            self._opened = found
            return
        try:
            self.mlflow_client.restore_experiment(self.experiment_id)
            self.clear_tag = True
        except MlflowException:
            pass  # restored meanwhile by another process

    @property
    def mz(self):
        """The default model zoo, on an empty data set with an experiment of its own.

        Built on first use, so hubs made only to clear or read an experiment add no zoo
        experiment to the store.
        """
        if self._mz is None:
            from vantor.models.local_model_zoo import LocalModelZoo

            self._mz = LocalModelZoo(dataset=LocalDataSet())
        return self._mz

    def _register_bulitin_dataset(self):
        from mlflow.exceptions import MlflowException

        demo = None
        # One look-up of the demo sets' versions, not one per set (listing every registered
        # model would grow with the store); a set without one is looked up by its name.
        try:
            present = {version.name for version in self.mlflow_client.search_model_versions(
                filter_string=_DEMO_VERSIONS, max_results=_DEMO_LOOKUP)}
        except MlflowException:
            present = set()
        for register_name, builtin in _DEMO_DATASETS:
            if register_name in present:
                continue
            try:
                self.mlflow_client.get_registered_model(register_name)
                continue
            except MlflowException:
                pass
            demo = demo or LocalDataSet()
            demo.load(builtin)
            demo.register(name=register_name)

    # -- open panels ----------------------------------------------------------------------------
    def follow(self, panel):
        """Keep `panel` up to date with the models that this kernel registers or deletes in the
        experiment (through any hub of its name)."""
        _OPEN_PANELS.setdefault(self._page_key, []).append(weakref.ref(panel))

    def open_panels(self):
        """The open panels of this kernel on the experiment, in the order they were opened."""
        alive = [ref for ref in _OPEN_PANELS.get(self._page_key, []) if ref() is not None]
        _OPEN_PANELS[self._page_key] = alive
        return [panel for panel in (ref() for ref in alive) if panel is not None]

    def models_changed(self):
        """Bring every open panel of the experiment up to date with the registered models: each
        marks its results out of date first, then each recomputes in turn."""
        if self._page_key in _CATCHING_UP:
            return
        panels = self.open_panels()
        _CATCHING_UP.add(self._page_key)
        try:
            mark_open_panels(self)
            for panel in panels:
                try:
                    panel.acting(lambda: None)
                except Exception as error:  # one panel's failure must not keep the others behind
                    panel.show_failure(error)
        finally:
            _CATCHING_UP.discard(self._page_key)

    # -- tags -----------------------------------------------------------------------------------
    def get_mlflow_experiment(self):
        """The tracking store's record of the bound experiment, tags included."""
        return self.mlflow_client.get_experiment(self.experiment_id)

    def experiment_tags(self):
        """The bound experiment's tags as the store holds them now, a mapping of the caller's own.

        The panels of a page read them at every step: the record is read once while nothing is
        written to the store (`kept_read`)."""
        client, experiment_id = self.mlflow_client, self.experiment_id
        return dict(kept_read(client, ("experiment", experiment_id), lambda: client.get_experiment(experiment_id)).tags)

    def _tags(self):
        # An experiment the hub did not make (one a data set or zoo of that name made) lacks
        # the hub's tags until it writes them: read as empty.
        return dict(_EMPTY_TAGS, **self.experiment_tags())

    @writes_store
    def _write_tag(self, key, value):
        self.mlflow_client.set_experiment_tag(self.experiment_id, key, value)

    def _set_experiment_tag_(self, resources, name):
        tags = self._tags()
        if resources == "raw_dataset" or resources not in tags:
            value = name
        else:
            value = ",".join(_elements(tags[resources] + "," + name))
        self._write_tag(resources, value)

    def link_dataset(self, name, md=False):
        """Make `name` the experiment's data set, or (md) add it to its processed data sets."""
        self._set_experiment_tag_("md_datasets" if md else "raw_dataset", name)

    def unlink_dataset(self, name, md=False):
        """Drop the processed data set `name` and its model links (md), or clear the experiment
        when `name` is its data set."""
        tags = self._tags()
        if not md:
            if tags.get("raw_dataset") == name:
                self.clear()
            return
        if "md_datasets" not in tags:
            return
        linked = _elements(tags["md_datasets"])
        if name not in linked:
            return
        self._write_tag("md_datasets", ",".join(e for e in linked if e != name))
        if "models" in tags:
            kept = [e for e in _elements(tags["models"]) if not e.startswith(name + ":")]
            self._write_tag("models", ",".join(kept))

    def support_multiple_datasets(self):
        """Let the experiment's panels select among several data sets."""
        self._write_tag("single_dataset", "False")

    @writes_store
    def clear(self):
        """Forget the experiment's data sets and model links and delete its registered tests."""
        self.ds = LocalDataSet()
        for key in ("md_datasets", "raw_dataset", "models"):
            self._write_tag(key, "")
        self._write_tag("single_dataset", "True")
        tests = self.fs.list_registered_tests()
        for _, row in tests.iterrows():
            self.fs.delete_registed_test(name=row["Name"], run_id=row["Id"])

    # -- browsing -------------------------------------------------------------------------------
    def list_experiments(self):
        """The dashboard experiments of the store: id, name, times and tags, one row each."""
        rows = []
        token = None
        while True:
            # Every page: zoo and registry experiments would otherwise push hubs off the first.
            page = self.mlflow_client.search_experiments(page_token=token)
            for experiment in page:
                if "register_purpose" in experiment.tags or experiment.name == VANTOR_DATASET_TAG:
                    continue
                rows.append({
                    "id": experiment.experiment_id,
                    "name": experiment.name,
                    "creation_time": convert_timestamp_to_datetime(experiment.creation_time),
                    "last_update_time": convert_timestamp_to_datetime(experiment.last_update_time),
                    "tags": str(experiment.tags),
                })
            token = page.token
            if not token:
                break
        return pd.DataFrame(rows)

    # -- data sets ------------------------------------------------------------------------------
    def data_load(self, dataset, register_name=None, override=False):
        """Bind a registered data set (by name) or register and bind a data-set object."""
        tags = self._tags()
        if isinstance(dataset, str) and dataset == tags.get("raw_dataset"):
            # The name the experiment holds already (a notebook run again): bind it again, keep
            # the processed data sets, models and registered tests.
            self._check_registered(dataset)
            if self.ds.name != dataset or self.ds.data is None:
                self.ds.load_registered_data(dataset)
            return
        if isinstance(dataset, str) and override:
            # Checked before the clear: a mistyped name must not delete the experiment's tests.
            self._check_registered(dataset)
        elif override:
            # Likewise a taken register name, which would be refused only after the clear.
            self._check_free(dataset, register_name)
        if override:
            multiple = tags.get("single_dataset") == "False"
            self.clear()
            if multiple:
                self.support_multiple_datasets()
        elif "single_dataset" in tags and tags["raw_dataset"] not in ("{}", ""):
            raise ValueError("run exp.clear() or set override to True first")
        if isinstance(dataset, str):
            self._check_registered(dataset)
            self.ds.load_registered_data(dataset)
            self.link_dataset(self.ds.name)
            return
        self._check_free(dataset, register_name)
        self.ds = dataset
        self.register_name = register_name if register_name is not None else dataset.name
        self.ds.register(name=self.register_name)
        self.link_dataset(self.register_name)

    @staticmethod
    def _check_free(dataset, register_name):
        name = register_name if register_name is not None else dataset.name
        if name in dataset.list_registered_data()["Name"].tolist():
            raise ValueError(f"The register name {name!r} is taken by a registered dataset: choose another one")

    def _check_registered(self, name):
        if name not in self.ds.list_registered_data()["Name"].tolist():
            raise ValueError("No registered dataset " + name)

    def get_dataset(self, processed=False):
        """A new data set loaded from the experiment's data set (or first processed one)."""
        tags = self._tags()
        name = _first_named(tags["md_datasets"]) if processed else tags["raw_dataset"]
        if not name:
            raise ValueError(f"The experiment {self.name!r} has no processed data set yet: process its data set "
                             "first (the data_process panel), or read the one it holds with get_dataset()."
                             if processed and tags["raw_dataset"] else
                             f"The experiment {self.name!r} has no data set: load a registered one with "
                             "data_load(name) first.")
        ds = LocalDataSet()
        ds.load_registered_data(name)
        return ds

    def get_dataset_info(self):
        """Feature names, task type and target of the current data set, with defaults."""
        return dataset_info(self.ds)

    # -- models ---------------------------------------------------------------------------------
    def _panel_zoo(self, dataset):
        from vantor.models.local_model_zoo import LocalModelZoo

        return LocalModelZoo(dataset=dataset, experiment_name=f"{dataset.name}:{self.name}")

    def get_models(self):
        """The panels' zoo of the first processed data set (the raw one when none is processed),
        with the latest version of each model trained on it."""
        tags = self._tags()
        # An experiment without processed data sets trains its models on the raw one.
        name = _first_named(tags["md_datasets"]) or tags["raw_dataset"]
        if not name:
            raise ValueError("The experiment has no data set: load one with data_load first")
        ds = LocalDataSet()
        ds.load_registered_data(name)
        zoo = self._panel_zoo(ds)
        candidates = [tags["raw_dataset"]] + _elements(tags["md_datasets"])
        for model_name, version in latest_versions_trained_on(zoo, ds.name, candidates).items():
            zoo.add_model(zoo.load_registered_model(model_name, version=version), name=model_name)
        return zoo

    def register_model(self, name, modelzoo=None):
        """Register the zoo's model `name` and link it to the experiment."""
        zoo = self.mz if modelzoo is None else modelzoo
        zoo.register(name)
        # The entry the version is filed under, which the experiment's panels look its models up by.
        self._set_experiment_tag_("models", f"{zoo._dataset_name()}:{name}")
        self.models_changed()

    def delete_model(self, name, dataset):
        """Unlink the model and delete its versions trained on `dataset`, from the default zoo
        and from the panels' zoo of that data set."""
        from vantor.models.local_model_zoo import LocalModelZoo
        from vantor.utils.registry import delete_registered_model_

        tags = self._tags()
        if "models" in tags:
            kept = [e for e in _elements(tags["models"]) if e != f"{dataset}:{name}"]
            self._write_tag("models", ",".join(kept))
        delete_registered_model_(mlflow_client=self.mz.mlflow_client, name=name, dataset=dataset,
                                 experiment_id=self.mz.experiment_id)
        panel_zoo = f"{dataset}:{self.name}"
        if self.mlflow_client.get_experiment_by_name(panel_zoo) is not None:
            zoo = LocalModelZoo(dataset=None, experiment_name=panel_zoo)
            delete_registered_model_(mlflow_client=zoo.mlflow_client, name=name, dataset=dataset,
                                     experiment_id=zoo.experiment_id)
        self.models_changed()

    # -- test results ---------------------------------------------------------------------------
    def register_testsuite(self, name, test_result, source=None):
        """Register a result in the experiment's suite, tagged with its data set, model and inputs,
        and with `source` (what a panel made it from: the versions and settings) when given."""
        tags = {"dataset": str(test_result.data), "model": str(test_result.model), "inputs": str(test_result.inputs)}
        if source is not None:
            tags["source"] = source
        self.fs.register(name=name, test_result=test_result, tags=tags)

    def list_testsuite(self):
        """The experiment's registered tests: "Id" (the run id `delete_testsuite` takes), "Name",
        "Start Time", "Tags"."""
        return self.fs.list_registered_tests()

    def delete_testsuite(self, name, run_id):
        """Delete one registered test."""
        self.fs.delete_registed_test(name=name, run_id=run_id)

    def export_report(self, path="report.html"):
        """Write the standalone HTML report of every registered test of the experiment."""
        self.fs.export_report(path)

    def report(self, testsuites=None):
        """The notebook report of the experiment's registered tests (all when None)."""
        return self.fs.display_test_results(testsuite_name=self.name, test_list=testsuites)

    # -- panels ---------------------------------------------------------------------------------
    def _single_dataset(self):
        return self._tags().get("single_dataset") == "True"

    def _launch(self, panel_class, single_dataset_test):
        disable = self._single_dataset() if single_dataset_test else False
        return panel_class(experiment=self, data_select_disable=disable).show_panel()

    def data_summary(self):
        """Call data summary panel"""
        return self._launch(DataSummaryPanel, False)

    def data_process(self):
        """Call data processing panel"""
        return self._launch(DataProcessingPanel, True)

    def eda_2d(self):
        """Call two-dimensional exploration panel"""
        return self._launch(EDA2DPanel, False)

    def eda_3d(self):
        """Call 3-D scatter panel"""
        return self._launch(Scatter3DPanel, False)

    def eda_multivariate(self):
        """Call multivariate exploration panel"""
        return self._launch(EDAMultivariatePanel, False)

    def model_compare(self):
        """Call model comparison panel"""
        return self._launch(ModelComparePanel, True)

    def model_train(self):
        """Call model training panel"""
        return self._launch(ModelZooPanel, True)

    def model_tune(self):
        """Call model tuning panel"""
        return self._launch(ModelTunePanel, True)

    def model_leaderboard(self):
        """Call model leaderboard panel"""
        return self._launch(ModelLeaderboardPanel, True)

    def model_test(self):
        """Call model test panel"""
        return self._launch(ModelTestPanel, True)

    def test_explainability(self):
        """Call explainability panel"""
        return self._launch(ExplainabilityPanel, True)

    def test_weakness(self):
        """Call weakness panel"""
        return self._launch(WeaknessSlicingPanel, True)

    def test_fairness(self):
        """Call fairness panel"""
        return self._launch(FairnessPanel, True)
