"""Every model class with settings of its own declares each of them and refuses a wrong one at fit, by name."""

import copy
import inspect
from numbers import Integral, Real

import numpy as np
import pytest

from sklearn.linear_model import LogisticRegression, Ridge

import vantor.models as vm
from vantor.models.base import make_constraint, takes_bool
from vantor.utils.adapters.sklearn_parts import Interval, InvalidParameterError

pytest.importorskip("torch")

_XGB = {"n_estimators": 3, "max_depth": 2, "n_jobs": 1}
_NET = {"hidden_layer_sizes": (4,), "max_epochs": 2}
_GAMI = {"max_epochs": (1, 1, 1), "max_iter_per_epoch": 2, "interact_num": 1, "subnet_size_main_effect": (4,),
         "subnet_size_interaction": (4,), "n_jobs": 1}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 3))
    y = X[:, 0] - X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=80)
    return X, y, (y > 0).astype(int)


@pytest.fixture(scope="module")
def models(data):
    X, y, labels = data
    xgb_r = vm.VtXGBRegressor(**_XGB).fit(X, y)
    xgb_c = vm.VtXGBClassifier(**_XGB).fit(X, labels)
    rs_r, rs_c = vm.VtDirectRSRegressor(xgb_r).fit(X, y), vm.VtDirectRSClassifier(xgb_c).fit(X, labels)
    return {
        "VtGLMTreeRegressor": vm.VtGLMTreeRegressor(max_depth=1, min_samples_leaf=20),
        "VtGLMTreeClassifier": vm.VtGLMTreeClassifier(max_depth=1, min_samples_leaf=20),
        "VtGLMTreeBoostRegressor": vm.VtGLMTreeBoostRegressor(n_estimators=2, min_samples_leaf=20, verbose=False),
        "VtGLMTreeBoostClassifier": vm.VtGLMTreeBoostClassifier(n_estimators=2, min_samples_leaf=20, verbose=False),
        "VtNeuralTreeRegressor": vm.VtNeuralTreeRegressor(nn_max_epochs=1, n_estimators=2, min_samples_leaf=20),
        "VtNeuralTreeClassifier": vm.VtNeuralTreeClassifier(nn_max_epochs=1, n_estimators=2, min_samples_leaf=20),
        "VtReLUDNNRegressor": vm.VtReLUDNNRegressor(**_NET),
        "VtReLUDNNClassifier": vm.VtReLUDNNClassifier(**_NET),
        "VtGAMINetRegressor": vm.VtGAMINetRegressor(**_GAMI),
        "VtGAMINetClassifier": vm.VtGAMINetClassifier(**_GAMI),
        "VtMoERegressor": vm.VtMoERegressor(n_clusters=2, n_estimators=2, n_jobs=1),
        "VtMoEClassifier": vm.VtMoEClassifier(n_clusters=2, n_estimators=2, n_jobs=1),
        "VtDirectRSRegressor": vm.VtDirectRSRegressor(xgb_r),
        "VtDirectRSClassifier": vm.VtDirectRSClassifier(xgb_c),
        "VtDirectRSICLRegressor": vm.VtDirectRSICLRegressor(rs_r, k=10),
        "VtDirectRSICLClassifier": vm.VtDirectRSICLClassifier(rs_c, k=10),
        "VtGBDTKernelRegressor": vm.VtGBDTKernelRegressor(xgb_r, kernel_topk=10, n_clusters=2),
        "VtGBDTKernelClassifier": vm.VtGBDTKernelClassifier(xgb_c, kernel_topk=10, n_clusters=2),
        "VtFuseKernelRegressor": vm.VtFuseKernelRegressor(use_spectral=False, gbdt_params=_XGB),
        "VtFuseKernelClassifier": vm.VtFuseKernelClassifier(use_spectral=False, gbdt_params=_XGB),
    }


# The classes whose settings are their own.
OWN_SETTINGS = [
    "VtGLMTreeRegressor", "VtGLMTreeClassifier", "VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier",
    "VtNeuralTreeRegressor", "VtNeuralTreeClassifier", "VtReLUDNNRegressor", "VtReLUDNNClassifier",
    "VtGAMINetRegressor", "VtGAMINetClassifier", "VtMoERegressor", "VtMoEClassifier", "VtDirectRSRegressor",
    "VtDirectRSClassifier", "VtDirectRSICLRegressor", "VtDirectRSICLClassifier", "VtGBDTKernelRegressor",
    "VtGBDTKernelClassifier", "VtFuseKernelRegressor", "VtFuseKernelClassifier",
]

_CAT = {"iterations": 3, "depth": 2, "verbose": 0, "thread_count": 1, "allow_writing_files": False}
# The wrappers of outside libraries and of the user's own estimators and functions, as small as they fit.
WRAPPERS = {
    "VtXGBRegressor": lambda: vm.VtXGBRegressor(**_XGB),
    "VtXGBClassifier": lambda: vm.VtXGBClassifier(**_XGB),
    "VtLGBMRegressor": lambda: vm.VtLGBMRegressor(n_estimators=3, min_child_samples=5, n_jobs=1),
    "VtLGBMClassifier": lambda: vm.VtLGBMClassifier(n_estimators=3, min_child_samples=5, n_jobs=1),
    "VtCatBoostRegressor": lambda: vm.VtCatBoostRegressor(**_CAT),
    "VtCatBoostClassifier": lambda: vm.VtCatBoostClassifier(**_CAT),
    "VtDecisionTreeRegressor": lambda: vm.VtDecisionTreeRegressor(max_depth=2),
    "VtDecisionTreeClassifier": lambda: vm.VtDecisionTreeClassifier(max_depth=2),
    "VtRandomForestRegressor": lambda: vm.VtRandomForestRegressor(n_estimators=3, max_depth=2, n_jobs=1),
    "VtRandomForestClassifier": lambda: vm.VtRandomForestClassifier(n_estimators=3, max_depth=2, n_jobs=1),
    "VtGradientBoostingRegressor": lambda: vm.VtGradientBoostingRegressor(n_estimators=3, max_depth=2),
    "VtGradientBoostingClassifier": lambda: vm.VtGradientBoostingClassifier(n_estimators=3, max_depth=2),
    "VtElasticNet": lambda: vm.VtElasticNet(alpha=0.01),
    "VtLogisticRegression": lambda: vm.VtLogisticRegression(),
    "VtSKLearnRegressor": lambda: vm.VtSKLearnRegressor(Ridge()),
    "VtSKLearnClassifier": lambda: vm.VtSKLearnClassifier(LogisticRegression()),
    "VtRegressor": lambda: vm.VtRegressor(predict_function=_first_column, fit_function=_no_training, scale=2),
    "VtClassifier": lambda: vm.VtClassifier(predict_proba_function=_proba, fit_function=_no_training),
}
# Nothing to fit: their settings are checked as they are made (tests/vantor/models/wrappers/test_scored_wrappers.py).
MADE_CHECKED = ["VtScoredRegressor", "VtScoredClassifier"]


def _first_column(X, scale=1):
    return np.asarray(X)[:, 0] * scale


def _no_training(X, y, sample_weight, **hyperparameters):
    return None


def _proba(X):
    p = 1 / (1 + np.exp(-np.asarray(X)[:, 0]))
    return np.column_stack([1 - p, p])


def _target(name, data):
    return data[2] if "Classifier" in name or name == "VtLogisticRegression" else data[1]


def _numeric(constraints):
    return any(getattr(c, "type", None) in (Integral, Real, int, float) for c in constraints)


def _out_of_range(constraints):
    """A number outside the one interval (or option set) of a numeric setting, else None."""
    for constraint in constraints:
        options = getattr(constraint, "options", None)
        if options is not None and getattr(constraint, "type", None) is not str and options:
            return max(options) + 1
        left, right = getattr(constraint, "left", None), getattr(constraint, "right", None)
        if left is not None and np.isfinite(left):
            return left - 1
        if right is not None and np.isfinite(right):
            return right + 1
    return None


def _refused(model, data, name, param, value):
    X = data[0]
    candidate = copy.deepcopy(model).set_params(**{param: value})
    with pytest.raises((ValueError, TypeError), match=rf"'{param}' parameter of {name} must be"):
        candidate.fit(X, _target(name, data))


def test_every_public_model_class_is_walked():
    public = {name for name in vm.__all__ if name.startswith("Vt")}
    declared = {name for name in public
                if "_parameter_constraints" in {k for cls in getattr(vm, name).__mro__ for k in vars(cls)}}
    assert declared == public == set(OWN_SETTINGS) | set(WRAPPERS) | set(MADE_CHECKED)


def _walk(model, data, name):
    """Each declared setting refuses a bool meant as a number, a wrong type and an out-of-range value."""
    constraints = model._parameter_constraints
    for param, accepted in constraints.items():
        if accepted == "no_validation":
            continue  # the expert library's own settings: it checks them
        made = [make_constraint(c) for c in accepted]
        if _numeric(made) and not takes_bool(accepted):
            _refused(model, data, name, param, True)
        _refused(model, data, name, param, object())
        bad = _out_of_range(made) if _numeric(made) else None
        if bad is not None:
            _refused(model, data, name, param, bad)
        huge = _huge(made)
        if huge is not None:
            _refused(model, data, name, param, huge)


def _huge(made):
    """A whole number past every C integer type for an integer setting (in a list of the setting's
    length for a list of them), else None."""
    for constraint in made:
        if getattr(constraint, "type", None) is Integral:
            return 10**30
        entries = getattr(constraint, "entries", None)
        if entries is not None and any(getattr(entry, "type", None) is Integral for entry in entries):
            return [10**30] * (constraint.length or 1)
    return None


def _integer_limits(constraints):
    for accepted in constraints.values():
        for constraint in ([] if accepted == "no_validation" else [make_constraint(c) for c in accepted]):
            for part in [constraint, *getattr(constraint, "entries", [])]:
                if getattr(part, "type", None) is Integral:
                    yield part


def test_every_integer_setting_fits_a_c_int():
    """Counts, sizes and seeds reach the libraries and the compiled core as C integers."""
    classes = [getattr(vm, name) for name in OWN_SETTINGS + list(WRAPPERS)]
    for cls in classes:
        declared = cls._parameter_constraints
        constraints = declared if isinstance(declared, dict) else {}
        for part in _integer_limits(constraints):
            values = getattr(part, "options", None) or {part.left, part.right}
            assert None not in values and all(abs(v) <= 2**32 - 1 for v in values), (cls.__name__, part)


@pytest.mark.parametrize("name", OWN_SETTINGS)
def test_settings_are_declared_and_refused_by_name(models, data, name):
    model = models[name]
    assert set(model._parameter_constraints) == set(model.get_params(deep=False))
    _walk(model, data, name)


def _exposed(model):
    """The settings a wrapper takes: what it lists, and for CatBoost (which lists only the settings
    given) every parameter of the library's estimator."""
    exposed = set(model.get_params(deep=False))
    if "CatBoost" in type(model).__name__:
        exposed |= set(inspect.signature(type(model.estimator).__init__).parameters) - {"self"}
    return exposed


@pytest.mark.parametrize("name", list(WRAPPERS))
def test_wrapper_settings_are_declared_and_refused_by_name(data, name):
    model = WRAPPERS[name]()
    assert set(model._parameter_constraints) == _exposed(model)
    _walk(model, data, name)
    # the settings the walk started from fit, to finite predictions
    X = data[0]
    fitted = model.fit(X, _target(name, data))
    assert np.all(np.isfinite(np.asarray(fitted.predict(X[:5]), dtype=float)))


@pytest.mark.parametrize("name, settings", [
    ("VtDirectRSRegressor", {"n_passes": 0}),  # no pass: every ridge stays absent
    ("VtDirectRSClassifier", {"n_passes": 0}),
    ("VtReLUDNNRegressor", {"max_epochs": 0}),
    ("VtNeuralTreeClassifier", {"nn_max_epochs": 0}),
    ("VtGAMINetRegressor", {"max_epochs": (0, 0, 0)}),
])
def test_the_defined_edge_values_fit(models, data, name, settings):
    X = data[0]
    model = copy.deepcopy(models[name]).set_params(**settings).fit(X, _target(name, data))
    assert np.all(np.isfinite(model.predict(X[:5]).astype(float)))


@pytest.mark.parametrize("name, settings, message", [
    ("VtReLUDNNRegressor", {"device": "bogus"}, "'device' parameter of VtReLUDNNRegressor must be None or a PyTorch device"),
    ("VtReLUDNNClassifier", {"device": "cuda:7"}, "'device' parameter of VtReLUDNNClassifier must be None or a PyTorch"),
    ("VtReLUDNNRegressor", {"random_state": np.random.RandomState(0)}, "'random_state' parameter of VtReLUDNNRegressor"),
    ("VtGAMINetClassifier", {"random_state": 2**32}, "'random_state' parameter of VtGAMINetClassifier"),
    ("VtMoEClassifier", {"tree_method": "bogus"}, "'tree_method' parameter of VtMoEClassifier must be None or a str "
                                                  "among"),
    ("VtXGBRegressor", {"device": "bogus"}, "'device' parameter of VtXGBRegressor must be None or 'cpu', 'cuda'"),
    ("VtXGBClassifier", {"n_estimators": 10**6}, "'n_estimators' parameter of VtXGBClassifier must be None or an int "
                                                 "in the range \\[1, 100000\\]"),
])
def test_text_settings_and_runaway_counts_are_refused_by_name(models, data, name, settings, message):
    model = models[name] if name in models else WRAPPERS[name]()
    candidate = copy.deepcopy(model).set_params(**settings)
    with pytest.raises((ValueError, TypeError), match=message):
        candidate.fit(data[0], _target(name, data))


# Values no float setting takes (but one closed at infinity, which takes the large ones).
_FLOAT_EDGES = [1e30, -1e30, float("nan"), float("inf"), np.uint64(2**63)]


def _real_intervals(accepted):
    """The real intervals of a setting's limits, and the length of the list it takes (None for one value)."""
    for constraint in ([] if accepted == "no_validation" else [make_constraint(c) for c in accepted]):
        if isinstance(constraint, Interval) and constraint.type is Real:
            yield constraint, None
        for entry in getattr(constraint, "entries", []):
            if isinstance(entry, Interval) and entry.type is Real:
                yield entry, constraint.length or 1


def _closed_at_infinity(interval):
    return interval.right is None and interval.closed in ("right", "both")


@pytest.mark.parametrize("name", OWN_SETTINGS + list(WRAPPERS))
def test_float_settings_are_bounded_and_refuse_what_no_fit_can_use(models, name):
    model = models[name] if name in models else WRAPPERS[name]()
    checked = 0
    for param, accepted in model._parameter_constraints.items():
        for interval, length in _real_intervals(accepted):
            open_ends = [bound for bound in (interval.left, interval.right) if bound is None]
            assert not open_ends or _closed_at_infinity(interval), (param, str(interval))
            for value in _FLOAT_EDGES:
                taken = _closed_at_infinity(interval) and value == value and value > 0
                setting = value if length is None else [value] * length
                if taken:
                    copy.deepcopy(model).set_params(**{param: setting})._check_parameters()
                    continue
                with pytest.raises(InvalidParameterError, match=rf"'{param}' parameter of {name} must be"):
                    copy.deepcopy(model).set_params(**{param: setting})._check_parameters()
            checked += 1
    assert checked or name in ("VtSKLearnRegressor", "VtSKLearnClassifier", "VtRegressor", "VtClassifier",
                               "VtFuseKernelRegressor", "VtFuseKernelClassifier")


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
def test_a_fit_that_diverges_raises_and_leaves_the_model_as_it_was(data):
    X, y, labels = data
    model = vm.VtGradientBoostingRegressor(n_estimators=400, max_depth=1).fit(X, y)
    before = model.predict(X)
    with pytest.raises(ValueError, match="predictions that are not finite"):
        model.set_params(learning_rate=10).fit(X, y)
    np.testing.assert_array_equal(model.set_params(learning_rate=0.1).predict(X), before)
    # A NumPy unsigned integer is a number like any other.
    net = vm.VtReLUDNNClassifier(**_NET, l1_reg=np.uint64(1), learning_rate=np.uint8(1)).fit(X, labels)
    assert np.isfinite(net.predict_proba(X)).all()


# CatBoost settings whose edge values it takes only with data of a kind or a device, with why.
_CATBOOST_UNTRIED = {
    "subsample": "its smallest share samples no row of a small table",
    "eval_fraction": "its smallest share holds out no row",
    "target_border": "a border below every target leaves one class",
    "gpu_ram_part": "a share of a GPU's memory, read on GPUs alone",
}
_UNTRIED = {"VtCatBoostRegressor": _CATBOOST_UNTRIED, "VtCatBoostClassifier": _CATBOOST_UNTRIED}


def _inner_edges(interval):
    """The values next to each finite end of a real interval, on its inside."""
    for bound, closed, toward in ((interval.left, interval.closed in ("left", "both"), np.inf),
                                  (interval.right, interval.closed in ("right", "both"), -np.inf)):
        if bound is not None and abs(bound) < 1e6:
            yield float(bound) if closed else float(np.nextafter(bound, toward))


@pytest.mark.parametrize("name", ["VtXGBRegressor", "VtXGBClassifier", "VtLGBMRegressor", "VtLGBMClassifier",
                                  "VtCatBoostRegressor", "VtCatBoostClassifier"])
def test_every_real_setting_the_boosters_check_is_taken_by_the_library_at_its_edges(data, name):
    """A value just inside each checked end fits with the library (XGBoost and CatBoost read their
    reals as 32-bit floats: a learning rate of 1e-12 is zero to CatBoost, a share of 5e-324 to
    both, and is refused in our words)."""
    model = WRAPPERS[name]()
    X, y = data[0], _target(name, data)
    tried = 0
    for param, accepted in model._parameter_constraints.items():
        for interval, length in _real_intervals(accepted):
            if length is not None or param in _UNTRIED.get(name, {}):
                continue
            for value in _inner_edges(interval):
                candidate = copy.deepcopy(model).set_params(**{param: value})
                with np.errstate(all="ignore"):
                    candidate.fit(X, y)
                tried += 1
    assert tried >= 10
    if "CatBoost" in name:
        for setting in ({"learning_rate": 1e-12}, {"eta": 2.0**-23}, {"rsm": 5e-324}, {"eval_fraction": 1 - 2.0**-26},
                        {"fold_len_multiplier": 1 + 2.0**-25}, {"sparse_features_conflict_fraction": 1 - 1e-9},
                        {"subsample": 5e-324}):
            (param,) = setting
            with pytest.raises(InvalidParameterError, match=rf"'{param}' parameter of {name} must be"):
                copy.deepcopy(model).set_params(**setting).fit(X, y)
    if "XGB" in name:
        with pytest.raises(InvalidParameterError, match=rf"'colsample_bytree' parameter of {name} must be"):
            copy.deepcopy(model).set_params(colsample_bytree=5e-324).fit(X, y)
