"""The root class of every test object."""

import functools

from sklearn.base import BaseEstimator, is_classifier

from vantor.models.run_cache import RunCache
from vantor.data.fitted_checks import check_fitted_on_all
from vantor.models.base import ModelBase
from vantor.utils.helper import release_free_memory
from vantor.utils.threads import bounded_threads
from vantor.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRIC_DEFAULT,
    CLASSIFICATION_METRICS,
    REGRESSION_METRIC_DEFAULT,
    REGRESSION_METRICS,
)


class TestBase:
    """A data set paired with a model (or a list of models), and the key of the result.

    Parameters
    ----------
    dataset : DataSet
        The data set the test reads; stored as given, or as a view of it in the model's feature
        order where the model was trained on the same features in another order
        (`vantor.data.fitted_checks.check_fitted_on`).
    model : model or list of models
        The model under test, or the models a comparison compares; stored as given.

    Attributes
    ----------
    key : str or None
        The name under which the test's result is reported; set by the subclass.
    name : str or None
        A display title; set by the subclasses that have one.
    cache : RunCache
        The rows and predictions of the current run (see `RunCache`): each `run` of a subclass
        opens a fresh one and drops it at its end, unless the test was made by `sub_test` of
        another one, whose run it then shares. A run also bounds the OpenMP, BLAS and PyTorch
        pools by the thread setting (`vantor.utils.threads.bounded_threads`) and frees its
        copies of the splits when it ends.

    Each test class's `run` carries `@one_cache_per_run`, which gives it the cache, the thread
    bound and the freeing above; a subclass's `run` that overrides it carries it too.
    """

    # Not a pytest test class, whatever its name says.
    __test__ = False

    REGRESSION_METRIC_DEFAULT = REGRESSION_METRIC_DEFAULT
    CLASSIFICATION_METRIC_DEFAULT = CLASSIFICATION_METRIC_DEFAULT
    REGRESSION_METRICS = REGRESSION_METRICS
    CLASSIFICATION_METRICS = CLASSIFICATION_METRICS
    _cache = None
    _shares_cache = False

    def __init__(self, dataset, model):
        self.__dataset = dataset
        self.__model = model
        self.key = None
        self.name = None
        self._cache = None
        self._shares_cache = False
        refuse_outside_estimators(model)
        if isinstance(model, (list, tuple)):
            _refuse_shared_names(model)
        # A model trained on the same features in another order reads the data set in its own.
        self.__dataset = check_fitted_on_all(dataset, model if isinstance(model, (list, tuple)) else [model])
        if getattr(dataset, "task_type", None) == CLASSIFICATION:
            _refuse_many_classes(model)

    @property
    def cache(self):
        """The run's cache; outside a run, a fresh one for each use."""
        return self._cache if self._cache is not None else RunCache(self.dataset)

    def sub_test(self, test_class, model=None):
        """A test of ``test_class`` on this data set (and this model by default) sharing this run's cache."""
        test = test_class(dataset=self.dataset, model=self.model if model is None else model)
        test._cache, test._shares_cache = self._cache, self._cache is not None
        return test

    @property
    def dataset(self):
        """The data set, as passed to the constructor (or its view in the model's feature order)."""
        return self.__dataset

    @property
    def model(self):
        """The model or list of models, as passed to the constructor."""
        return self.__model


def _model_name(model):
    return getattr(model, "name", type(model).__name__)


def refuse_outside_estimators(model):
    """A scikit-learn style estimator or pipeline of the user's is tested through the wrapper that
    gives it the model contract (a name, the checks of its inputs and of what it was fitted on):
    given bare, it is refused before any work, naming the wrapper.

    Raises
    ------
    TypeError
        Naming the estimator's class and the wrapper to fit it in.
    """
    for one in model if isinstance(model, (list, tuple)) else [model]:
        bare = isinstance(one, BaseEstimator) or (hasattr(one, "fit") and hasattr(one, "get_params"))
        if bare and not isinstance(one, ModelBase) and not hasattr(one, "name"):
            kind = "Classifier" if _is_classifier(one) else "Regressor"
            raise TypeError(
                f"Expected a vantor model, got a scikit-learn style {type(one).__name__}: wrap it in the model contract "
                f"and fit it on the data set's training rows, e.g. model = VtSKLearn{kind}(estimator, "
                f"name=\"my-model\").fit(ds.train_x, ds.train_y) (from vantor.models), then test that model."
            )


def _is_classifier(estimator):
    try:
        return is_classifier(estimator)
    except Exception:  # noqa: BLE001 - an estimator without scikit-learn's tags tells it by its attribute
        return getattr(estimator, "_estimator_type", None) == "classifier"


def _refuse_shared_names(models):
    """Models compared under one name would share one column of every table: refused up front.

    Raises
    ------
    ValueError
        Naming each shared name, the positions of its models and how to name a model.
    """
    positions = {}
    for position, model in enumerate(models):
        if hasattr(model, "name"):
            positions.setdefault(model.name, []).append(position)
    shared = {name: found for name, found in positions.items() if len(found) > 1}
    if not shared:
        return
    listed = "; ".join(f"{name!r} is the name of the models at positions {', '.join(map(str, found))}"
                       for name, found in shared.items())
    raise ValueError(f"The models to compare need distinct names: {listed}. Name each model, e.g. "
                     f"{type(models[next(iter(shared.values()))[0]]).__name__}(name=\"depth-2\", ...) when it is "
                     "made, or model.name = \"depth-2\" before the comparison.")


def _refuse_many_classes(model):
    """A classifier of more than two classes is refused before any work, naming its classes."""
    from vantor.utils.metrics import check_two_classes

    for one in model if isinstance(model, (list, tuple)) else [model]:
        classes = getattr(one, "classes_", None)
        if classes is not None and getattr(classes, "ndim", 1) == 1:
            check_two_classes(classes, "model %r" % _model_name(one))


def one_cache_per_run(run):
    """Mark of every test class's `run`: it opens the run's `RunCache`, runs inside
    `bounded_threads()` and frees the run's copies at its end; a run called inside another
    (an override calling the run it replaces, a `sub_test`) shares the outer one's cache."""
    if getattr(run, "one_cache_per_run", False):
        return run

    @functools.wraps(run)
    def run_with_cache(self, *args, **kwargs):
        if self._shares_cache or self._cache is not None:
            return run(self, *args, **kwargs)
        self._cache = RunCache(self.dataset)
        try:
            # The scikit-learn fits and NumPy algebra of a test run as wide as the thread setting.
            with bounded_threads():
                return run(self, *args, **kwargs)
        finally:
            self._cache = None
            # The run's copies of the splits and its predictions are freed now.
            release_free_memory()

    run_with_cache.one_cache_per_run = True
    return run_with_cache
