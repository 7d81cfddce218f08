"""The private parts of libraries the package uses, each checked for the behaviour it relies on.

A failure names the library, its installed version and the part, so a new release that moves
or changes one is seen here first.
"""

import contextlib
from numbers import Integral

import numpy as np
import pytest

from vantor.utils.adapters import LibraryPartChanged, installed_version, part_changed


@contextlib.contextmanager
def relied_on(distribution, part):
    try:
        yield
    except Exception as error:  # noqa: BLE001 - any change of the part is the finding
        pytest.fail(f"{distribution} {installed_version(distribution)} changed {part}: "
                    f"{type(error).__name__}: {error}")


def test_a_changed_part_names_the_library_and_its_version():
    error = part_changed("scikit-learn", "sklearn.utils._param_validation.Interval", "gone")
    assert isinstance(error, LibraryPartChanged) and isinstance(error, ImportError)
    assert f"scikit-learn {installed_version('scikit-learn')} no longer provides " \
           "sklearn.utils._param_validation.Interval" in str(error)
    assert installed_version("no-such-distribution-of-vantor") == "not installed"


def test_scikit_learn_parameter_constraints():
    with relied_on("scikit-learn", "sklearn.utils._param_validation"):
        from vantor.utils.adapters.sklearn_parts import (Interval, InvalidParameterError, Options, StrOptions,
                                                         make_constraint, validate_parameter_constraints)

        constraints = {"depth": [Interval(Integral, 1, None, closed="left"), None], "mode": [StrOptions({"auto"})],
                       "kind": [Options(str, {"a", "b"})], "seed": ["random_state"]}
        validate_parameter_constraints(constraints, {"depth": 3, "mode": "auto", "kind": "a", "seed": 0},
                                       caller_name="Model")
        validate_parameter_constraints(constraints, {"depth": None, "mode": "auto", "kind": "b",
                                                     "seed": np.random.RandomState(0)}, caller_name="Model")
        assert make_constraint(float).is_satisfied_by(1.5) and not make_constraint(float).is_satisfied_by("x")
        for params, name in [({"depth": 0}, "depth"), ({"depth": 1.5}, "depth"), ({"mode": "fast"}, "mode"),
                             ({"kind": "c"}, "kind"), ({"seed": "x"}, "seed")]:
            with pytest.raises(InvalidParameterError, match=f"The '{name}' parameter of Model must be "):
                validate_parameter_constraints(constraints, params, caller_name="Model")
        assert issubclass(InvalidParameterError, ValueError) and issubclass(InvalidParameterError, TypeError)
        from vantor.models.base import PREDICTOR, takes_bool
        from vantor.utils.adapters.sklearn_parts import HasMethods, constraint_parts

        assert isinstance(PREDICTOR, HasMethods) and not PREDICTOR.is_satisfied_by(object())
        assert constraint_parts(make_constraint("random_state")) and constraint_parts(make_constraint("boolean"))
        assert constraint_parts(make_constraint(Interval(Integral, 1, None, closed="left"))) is None
        # What a bool means to each kind of limit is read from the constraints' insides: the
        # compound kinds' parts and each part's type.
        assert takes_bool("boolean") and takes_bool("verbose") and not takes_bool("random_state")
        assert not takes_bool([Interval(Integral, 1, None, closed="left"), None])
        # The learners' own limits, which their wrappers check by our names.
        from sklearn.tree import DecisionTreeRegressor

        from vantor.utils.adapters.sklearn_parts import estimator_constraints

        limits = estimator_constraints(DecisionTreeRegressor)
        assert set(limits) == set(DecisionTreeRegressor().get_params())
        validate_parameter_constraints(limits, DecisionTreeRegressor().get_params(), caller_name="Model")
        with pytest.raises(InvalidParameterError, match="The 'max_depth' parameter of Model must be "):
            validate_parameter_constraints(limits, {"max_depth": 0}, caller_name="Model")


def test_scikit_learn_search_base():
    with relied_on("scikit-learn", "sklearn.model_selection._search.BaseSearchCV"):
        from sklearn.linear_model import LogisticRegression

        from vantor.utils.adapters.sklearn_parts import BaseSearchCV

        class TwoCandidates(BaseSearchCV):
            def __init__(self, estimator, cv=3):
                super().__init__(estimator=estimator, cv=cv)

            def _run_search(self, evaluate_candidates):
                evaluate_candidates([{"C": 0.01}, {"C": 10.0}])

        rng = np.random.default_rng(0)
        X = rng.normal(size=(60, 2))
        y = (X[:, 0] > 0).astype(int)
        search = TwoCandidates(LogisticRegression()).fit(X, y)
        assert list(search.cv_results_["params"]) == [{"C": 0.01}, {"C": 10.0}]
        assert search.best_params_ in ({"C": 0.01}, {"C": 10.0}) and search.best_estimator_.coef_.shape == (1, 2)


@pytest.mark.parametrize("loader, settings", [("load_breast_cancer", {"max_iter": 5000}),
                                              ("load_wine", {"max_iter": 5000}),
                                              ("load_iris", {"C": 0.1, "fit_intercept": False})])
def test_scikit_learn_logistic_probabilities_are_those_of_predict_proba(loader, settings):
    # Two classes (the logistic function of one score) and three (the softmax of three), on
    # real rows, whole and one at a time in both memory orders: equal to the bit.
    with relied_on("scikit-learn", "LogisticRegression.predict_proba's arithmetic"):
        from sklearn import datasets
        from sklearn.linear_model import LogisticRegression, LogisticRegressionCV

        from vantor.utils.adapters.sklearn_parts import logistic_probabilities

        X, y = getattr(datasets, loader)(return_X_y=True)
        X = np.asfortranarray(X[:, :8])
        model = LogisticRegression(**settings).fit(X, y)
        for rows in (X, X[:1], X[-1:], np.ascontiguousarray(X)):
            assert np.array_equal(logistic_probabilities(model, rows), model.predict_proba(rows))
        assert logistic_probabilities(LogisticRegressionCV(cv=2, max_iter=5000).fit(X[:60], y[:60]), X) is None


@pytest.fixture(scope="module")
def scaled_cancer():
    from sklearn.datasets import load_breast_cancer

    X, y = load_breast_cancer(return_X_y=True)
    return (X - X.mean(axis=0)) / X.std(axis=0), y, np.linspace(0.5, 1.5, len(y))


def _library_fit(model, X, y, w):
    # The model as the library fits it for settings given as C, its warnings about them aside.
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return model.fit(X, y, w)


@contextlib.contextmanager
def deprecations_raise():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        warnings.simplefilter("error", DeprecationWarning)
        yield


@pytest.mark.parametrize("C", [0.01, 1.0, 1e7, np.inf])
def test_scikit_learn_logistic_strength_reaches_the_fit_in_the_releases_terms(scaled_cancer, C):
    # A strength given as C fits, without a warning about its form, the model the library fits
    # for that C, and the estimator holds its settings as given afterwards.
    with relied_on("scikit-learn", "LogisticRegression's C and alpha"):
        from sklearn.base import clone
        from sklearn.linear_model import LogisticRegression

        from vantor.utils.adapters.sklearn_parts import logistic_settings_of_release

        X, y, w = scaled_cancer
        model = LogisticRegression(C=C, max_iter=1000)
        given = model.get_params()
        reference = _library_fit(clone(model), X, y, w)
        with deprecations_raise(), logistic_settings_of_release(model):
            inside = model.get_params()
            model.fit(X, y, w)
        assert model.get_params() == given
        if "alpha" in given:  # releases that take the strength as alpha
            assert inside["C"] == "deprecated" and inside["alpha"] == (0.0 if C == np.inf else 1 / C)
        else:
            assert inside == given
        assert model.n_iter_.tolist() == reference.n_iter_.tolist()
        np.testing.assert_allclose(model.predict_proba(X), reference.predict_proba(X), rtol=1e-12, atol=1e-15)


def test_scikit_learn_cross_validated_logistic_strengths_and_liblinear(scaled_cancer):
    # The grid of Cs over the liblinear solver: the same chosen strength and coefficients, no
    # warning about the grid's form or the solver, and the caller's filters kept.
    with relied_on("scikit-learn", "LogisticRegressionCV's Cs, alphas and the liblinear solver"):
        import warnings

        from sklearn.base import clone
        from sklearn.linear_model import LogisticRegression

        from vantor.models.glmtree.glmtree import l1_logistic_cv
        from vantor.utils.adapters.sklearn_parts import liblinear_kept, logistic_settings_of_release

        X, y, w = scaled_cancer
        model = l1_logistic_cv([100.0, 10.0, 1.0], 0)
        given = model.get_params()
        reference = _library_fit(clone(model), X, y, w)
        with deprecations_raise():
            filters = list(warnings.filters)
            with liblinear_kept(), logistic_settings_of_release(model):
                model.fit(X, y, w)
            assert warnings.filters == filters
        assert model.get_params() == given
        np.testing.assert_array_equal(model.coef_, reference.coef_)
        np.testing.assert_array_equal(model.intercept_, reference.intercept_)
        # A fit that raises gives the settings back all the same; one that sets both forms of
        # the strength, or none, is the library's to refuse or take.
        with pytest.raises(ValueError):
            with logistic_settings_of_release(model):
                model.fit(X, np.zeros(len(y)), w)
        assert model.get_params() == given
        both = {"alpha": 0.5} if "alpha" in LogisticRegression().get_params() else {}
        for other in (LogisticRegression(max_iter=7), LogisticRegression(C=2.0, **both)):
            before = other.get_params()
            with logistic_settings_of_release(other):
                assert other.get_params() == before


@pytest.mark.parametrize("n, test_size, random_state", [
    (10_000, 0.5, 0), (5_001, 0.5, 7), (2, 0.5, 0), (7, 0.3, 5), (100, 33, 1), (100, np.int64(99), 3),
    (5_000, np.float32(0.3), 0), (1_000, 0.999, np.int64(11)), (50, 0.2, 2**32 - 1),
    # what the library checks or draws from elsewhere goes to it
    (20, 0.5, None), (20, 0.5, np.random.RandomState(4)), (20, 0.5, -1), (20, 0.5, True), (20, True, 0),
    (20, np.uint8(3), 0), (11, 0.999, 3), (1, 0.5, 0), (20, 0.0, 0), (20, 1.0, 0), (20, 20, 0), (20, float("nan"), 0),
])
def test_scikit_learn_train_test_cut_of_positions_or_its_refusal(n, test_size, random_state):
    import copy

    from sklearn.model_selection import train_test_split

    from vantor.utils.adapters.sklearn_parts import train_test_positions

    def cut(split, state):
        try:
            return split(n, test_size, state)
        except ValueError as error:  # the library's own refusal, checked to be the same
            return str(error)

    with relied_on("scikit-learn", "train_test_split's cut of a seeded permutation"):
        state = np.random.get_state()
        ours = cut(train_test_positions, copy.deepcopy(random_state))
        np.random.set_state(state)
        library = cut(lambda n, t, r: train_test_split(np.arange(n), test_size=t, random_state=r),
                      copy.deepcopy(random_state))
        if isinstance(library, str):
            assert ours == library
        else:
            assert [(a.dtype, a.tolist()) for a in ours] == [(b.dtype, b.tolist()) for b in library]


def test_ipywidgets_update_held_back():
    pytest.importorskip("ipywidgets")
    with relied_on("ipywidgets", "Widget._lock_property"):
        import ipywidgets

        from vantor.utils.adapters.ipywidgets_parts import holding_back

        box = ipywidgets.Text(value="a")
        sent = []
        box.send_state = lambda key=None: sent.append(key)
        with holding_back(box, value="typed"):
            box.value = "typed"
        assert box.value == "typed" and sent == []
        box.value = "other"
        assert sent and "value" in (sent[-1] if isinstance(sent[-1], (list, tuple, set)) else [sent[-1]])


def test_mlflow_schema_making(tmp_path):
    with relied_on("mlflow", "mlflow.store.db.utils schema functions and its models' tables"):
        import sqlalchemy
        from mlflow.exceptions import MlflowException

        from vantor.utils.adapters import mlflow_parts

        head = mlflow_parts.latest_schema_revision()
        assert isinstance(head, str) and head
        engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'store.db'}")
        try:
            mlflow_parts.initialize_tables(engine)
            mlflow_parts.verify_schema(engine)
            with engine.connect() as connection:
                stored = connection.execute(sqlalchemy.text("SELECT version_num FROM alembic_version")).scalar()
                tables = set(sqlalchemy.inspect(connection).get_table_names())
        finally:
            engine.dispose()
        assert stored == head and {"experiments", "runs", "registered_models", "model_versions"} <= tables
        assert {"experiments", "registered_model_tags"} <= mlflow_parts.schema_tables() <= tables
        empty = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'empty.db'}")
        try:
            with pytest.raises(MlflowException, match=rf"out-of-date database schema \(found version None, but "
                                                      rf"expected {head}\)"):
                mlflow_parts.verify_schema(empty)
        finally:
            empty.dispose()


def test_mlflow_default_location_and_permanent_run_removal(tmp_path):
    with relied_on("mlflow", "its default artifact location and SqlAlchemyStore._hard_delete_run"):
        import mlflow
        from mlflow.store.tracking import file_store

        from vantor.utils.adapters import mlflow_parts

        before = file_store.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH
        try:
            mlflow_parts.point_default_artifact_root("file:///somewhere/mlruns")
            assert file_store.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH == "file:///somewhere/mlruns"
        finally:
            mlflow_parts.point_default_artifact_root(before)
        client = mlflow.MlflowClient(f"sqlite:///{tmp_path / 'store.db'}")
        experiment = client.create_experiment("e", artifact_location=(tmp_path / "runs").as_uri())
        run_id = client.create_run(experiment).info.run_id
        assert mlflow_parts.hard_delete_run(client, run_id) is True
        assert client.search_runs([experiment], run_view_type=mlflow.entities.ViewType.ALL) == []


def test_mlflow_deletion_of_a_version_read_leaves_the_rows_mlflow_leaves(tmp_path):
    with relied_on("mlflow", "the registry store's sessions, _get_sql_model_version and its version deletion"):
        import mlflow
        import sqlalchemy

        from vantor.utils.adapters import mlflow_parts

        uri = f"sqlite:///{tmp_path / 'store.db'}"
        client = mlflow.MlflowClient(uri, registry_uri=uri)
        experiment = client.create_experiment("e", artifact_location=(tmp_path / "runs").as_uri())
        client.create_registered_model("m")
        made = [client.create_model_version("m", "file:///tmp/none", run_id=client.create_run(experiment).info.run_id,
                                            description="d", tags={"k": "v"}) for _ in range(2)]
        for version in made:
            client.set_registered_model_alias("m", f"a{version.version}", version.version)
        first, second = made
        assert mlflow_parts.delete_version_read(client, "m", 2, first.run_id, first.creation_timestamp) is False
        assert mlflow_parts.delete_version_read(client, "m", 1, first.run_id, first.creation_timestamp) is True
        client.delete_model_version("m", 2)
        assert mlflow_parts.delete_version_read(client, "m", 2, second.run_id, second.creation_timestamp) is False
        assert client.get_registered_model("m").aliases == {}
        engine = sqlalchemy.create_engine(uri)
        try:
            with engine.connect() as connection:
                rows = connection.execute(sqlalchemy.text("SELECT * FROM model_versions ORDER BY version")).mappings()
                rows = [{key: value for key, value in row.items()
                         if key not in ("version", "creation_time", "last_updated_time")} for row in rows]
                tags = connection.execute(sqlalchemy.text("SELECT version, key, value FROM model_version_tags "
                                                          "ORDER BY version")).all()
        finally:
            engine.dispose()
        assert len(rows) == 2 and rows[0] == rows[1] and rows[0]["current_stage"] != made[0].current_stage
        assert [tuple(tag) for tag in tags] == [(1, "k", "v"), (2, "k", "v")]


EXIT_WITH_BOOSTERS = """
import vantor
from vantor.models import VtXGBClassifier

ds = vantor.DataSet(name="credit")
ds.load("TaiwanCredit")
ds.set_target("FlagDefault")
ds.set_random_split(test_ratio=0.2, random_state=0)
zoo = vantor.ModelZoo(ds)
zoo.add_model(VtXGBClassifier(name="XGB", max_depth=2, n_estimators=5, n_jobs=1))
zoo.train_all()
"""


def test_a_process_holding_boosters_exits_without_errors(tmp_path):
    # The zoo's boosters sit in reference cycles, which the exit's frozen collector leaves to the
    # clearing of the modules' globals (on Python 3.12, after xgboost.core's own).
    pytest.importorskip("xgboost")
    import os
    import subprocess
    import sys

    with relied_on("xgboost", "xgboost.core._LIB and Booster.__del__"):
        done = subprocess.run([sys.executable, "-c", EXIT_WITH_BOOSTERS], cwd=tmp_path, capture_output=True,
                              text=True, timeout=300, env=dict(os.environ, MLFLOW_HOME=str(tmp_path / "store")))
        assert done.returncode == 0, done.stderr[-2000:]
        assert "Exception ignored" not in done.stderr and "XGBoosterFree" not in done.stderr, done.stderr[-2000:]


# The library, the package's model and a plain estimator of the library, the class and the
# methods through which the library hands a fit's (and a read's) rows to its compiled readers.
_HELD_READERS = [
    ("xgboost", "VtXGBClassifier", "xgboost:XGBClassifier", dict(n_estimators=2, n_jobs=1), "xgboost:XGBModel",
     ("_create_dmatrix",)),
    ("catboost", "VtCatBoostClassifier", "catboost:CatBoostClassifier", dict(iterations=2, thread_count=1, verbose=0),
     "catboost.core:CatBoost", ("_prepare_train_params", "_process_predict_input_data")),
]


@pytest.mark.parametrize("library, family, plain, settings, owner, names", _HELD_READERS,
                         ids=[row[0] for row in _HELD_READERS])
def test_the_readers_of_a_fits_rows_hold_interrupts_on_the_packages_estimator_alone(
        monkeypatch, library, family, plain, settings, owner, names):
    import importlib
    import signal

    import vantor.models as vm

    pytest.importorskip(library)

    def found(path):
        module, name = path.split(":")
        return getattr(importlib.import_module(module), name)

    calls = []
    with relied_on(library, f"{owner.replace(':', '.')}.{' and '.join(names)}"):
        owner = found(owner)
        for name in names:
            method = getattr(owner, name)

            def spied(self, *args, method=method, name=name, **kwargs):
                # Whether an interrupt is only noted meanwhile (the hold's handler is in place).
                calls.append((name, signal.getsignal(signal.SIGINT) is not signal.default_int_handler))
                return method(self, *args, **kwargs)

            monkeypatch.setattr(owner, name, spied)
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            rng = np.random.default_rng(0)
            X = rng.normal(size=(60, 3))
            y = (X[:, 0] > 0).astype(int)
            model = getattr(vm, family)(**settings).fit(X, y)
            model.predict_proba(X[:3])
            ours, calls[:] = list(calls), []
            found(plain)(**settings).fit(X, y).predict_proba(X[:3])
            theirs = list(calls)
        finally:
            signal.signal(signal.SIGINT, previous)
    assert {name for name, _ in ours} == set(names) and all(held for _, held in ours), ours
    assert theirs and not any(held for _, held in theirs), theirs
    # Held on the estimator only while the package called it.
    assert not set(names) & set(vars(model.estimator)), vars(model.estimator).keys()


@pytest.mark.pandas3
def test_pandas_frame_of_blocks_is_the_frame_arrow_builds_on_the_given_arrays():
    with relied_on("pandas", "api.internals.create_dataframe_from_blocks, or before pandas 3 BlockManager, "
                             "internals.api.make_block and DataFrame._from_mgr"):
        import pickle

        import numpy as np
        import pandas as pd
        import pyarrow as pa

        from vantor.utils.adapters.pandas_parts import frame_of_blocks

        ints, floats = np.arange(6).reshape(2, 3), np.arange(9.0).reshape(3, 3)
        frame = frame_of_blocks([(ints, [0, 2]), (floats, [1, 3, 4])], ["a", "b", "c", "d", "e"], 3)
        columns = {"a": ints[0], "b": floats[0], "c": ints[1], "d": floats[1], "e": floats[2]}
        arrow = pa.table({name: pa.array(values) for name, values in columns.items()}).to_pandas()
        pd.testing.assert_frame_equal(frame, arrow, check_exact=True)
        assert pickle.dumps(frame) == pickle.dumps(arrow)
        assert all(np.shares_memory(block.values, given) for block, given in zip(frame._mgr.blocks, (ints, floats)))


@pytest.mark.pandas3
def test_pandas_frame_sharing_storage_is_held_on_storage_of_its_own(text_writes_refused):
    with relied_on("pandas", "DataFrame._mgr and Block.refs.has_reference"):
        import pandas as pd

        from vantor.utils.adapters.pandas_parts import hold_read_only

        caller = pd.DataFrame({"x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})
        # Under copy-on-write the new frame shares the caller's blocks: a write would copy, not fail.
        held = hold_read_only(caller.reset_index(drop=True))
        writes = [lambda: held.iloc.__setitem__((0, 0), 5.0), lambda: held.loc.__setitem__((0, "s"), "w")]
        for write in writes[:None if text_writes_refused else 1]:
            with pytest.raises(ValueError, match="read-only"):
                write()
        caller.iloc[0, 0], caller.loc[0, "s"] = 9.0, "z"
        assert (held.iloc[0, 0], held.loc[0, "s"], caller.iloc[0, 0]) == (1.0, "a", 9.0)


@pytest.mark.pandas3
def test_pandas_frame_storage(text_writes_refused):
    with relied_on("pandas", "DataFrame._mgr.blocks"):
        import pandas as pd

        from vantor.utils.adapters.pandas_parts import frame_storage, hold_read_only

        frame = pd.DataFrame({"x": [1.0, 2.0], "n": pd.array([1, None], dtype="Int64"),
                              "c": pd.Categorical(["a", "b"]), "s": ["u", "v"]})
        storage = frame_storage(frame)
        assert storage[0] is frame._mgr and storage[1] is frame.index and storage[2] is frame.columns
        hold_read_only(frame)
        writes = [lambda: frame.iloc.__setitem__((0, 0), 5.0), lambda: frame.loc.__setitem__((0, "n"), 3),
                  lambda: frame.loc.__setitem__((0, "c"), "b"), lambda: frame.loc.__setitem__((0, "s"), "w")]
        for write in writes[:None if text_writes_refused else 3]:
            with pytest.raises(ValueError, match="read-only"):
                write()
        # a column set anew is new storage; the columns left alone keep theirs
        codes = frame["c"].array._ndarray
        frame["x"] = [7.0, 8.0]
        after = frame_storage(frame)
        assert [id(part) for part in after] != [id(part) for part in storage]
        assert any(part is codes for part in after) and any(part is codes for part in storage)


@pytest.mark.pandas3
def test_pandas_frame_handed_out_shares_the_held_columns_until_one_is_replaced():
    with relied_on("pandas", "DataFrame._mgr.blocks and the extension arrays' storage"):
        import pandas as pd

        from vantor.utils.adapters.pandas_parts import handed_frame, hold_read_only, shares_columns

        held = hold_read_only(pd.DataFrame({
            "x": [1.0, 2.0], "i": [3, 4], "n": pd.array([1, None], dtype="Int64"), "c": pd.Categorical(["a", "b"]),
            "s": ["u", "v"], "t": pd.date_range("2021-01-01", periods=2, tz="UTC")}))
        handed = handed_frame(held)
        assert handed is not held and shares_columns(handed, held) and shares_columns(held, handed)
        changes = {"set anew": lambda f: f.assign(x=[1.0, 2.0]), "copied": lambda f: f.copy(),
                   "renamed": lambda f: f.rename(columns={"x": "y"}), "sorted": lambda f: f.iloc[::-1],
                   "recategorised": lambda f: f.assign(c=f["c"].cat.set_categories(["b", "a"])),
                   "another time zone": lambda f: f.assign(t=f["t"].dt.tz_convert("Europe/Paris"))}
        assert [name for name, change in changes.items() if shares_columns(change(handed_frame(held)), held)] == []


@pytest.mark.pandas3
def test_pandas_extension_array_without_its_read_only_mark_is_a_changed_part(monkeypatch):
    import pandas as pd

    from vantor.utils.adapters import pandas_parts

    class Unmarked:  # an extension array of a pandas 3 release that renamed the mark
        pass

    frame = pd.DataFrame({"x": [1.0, 2.0]})
    monkeypatch.setattr(pandas_parts, "_major", lambda: 3)
    monkeypatch.setattr(pandas_parts, "frame_storage", lambda held: [None, None, None, Unmarked()])
    with pytest.raises(LibraryPartChanged, match=r"pandas .* no longer provides Unmarked\._readonly"):
        pandas_parts.hold_read_only(frame)
    # The Arrow array under a text column is immutable and carries no mark: it is passed over.
    pa = pytest.importorskip("pyarrow")
    arrow = pa.chunked_array([["a", "b"]])
    monkeypatch.setattr(pandas_parts, "frame_storage", lambda held: [None, None, None, arrow])
    assert pandas_parts.hold_read_only(frame) is frame


def test_threadpoolctl_pools_read_and_set_through_the_librarys_own_calls():
    import numpy  # noqa: F401 - its OpenBLAS is one of the pools
    import sklearn  # noqa: F401 - its OpenMP runtime is another

    with relied_on("threadpoolctl", "LibController.dynlib and _get_symbol"):
        from threadpoolctl import ThreadpoolController

        from vantor.utils.adapters.threadpoolctl_parts import width_calls

        pools = [pool for pool in ThreadpoolController().lib_controllers if pool.internal_api in ("openmp", "openblas")]
        assert pools
        for pool in pools:
            read, put = width_calls(pool)
            width = pool.num_threads
            assert read() == width, pool.filepath
            put(width)
            assert pool.num_threads == width, pool.filepath


def test_scipy_exact_ks_count_gives_the_p_value_of_ks_2samp():
    import math

    from scipy.stats import ks_2samp

    from vantor.utils.adapters.scipy_parts import exact_ks_count

    count = exact_ks_count()
    assert count is not None, "SciPy's exact KS count is gone: the fairness test takes ks_2samp for every pair"
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=40), rng.normal(0.3, 1, size=25)
    expected = ks_2samp(x, y)
    success, statistic, p_value = count(40, 25, math.gcd(40, 25), expected.statistic, "two-sided")
    assert success and (statistic, p_value) == (expected.statistic, expected.pvalue)


_SPEARMAN_RNG = np.random.default_rng(3)


@pytest.mark.parametrize("u, v", [
    (_SPEARMAN_RNG.normal(size=5), _SPEARMAN_RNG.normal(size=5)),
    (_SPEARMAN_RNG.normal(size=40) * 1e6, _SPEARMAN_RNG.normal(size=40) * 1e-6),
    (np.array([1.0, 2.0]), np.array([2.0, 1.0])),
    (np.array([0.0, 0.0, 1.0, 3.0, 3.0, 3.0, 2.0]), np.array([5.0, 1.0, 1.0, 2.0, 0.0, 2.0, 9.0])),
    (np.array([np.inf, 1.0, -np.inf, 2.0]), np.array([1.0, 3.0, 2.0, 4.0])),
    (np.array([1.0, np.nan, 3.0]), np.array([1.0, 2.0, 3.0])),
    (np.zeros(4), np.arange(4.0)),
    (np.arange(4.0), np.full(4, 2.5)),
    (np.array([1.0]), np.array([2.0])),
], ids=["five", "wide scales", "two", "ties", "infinite", "nan", "constant", "constant second", "one"])
def test_spearman_correlation_is_scipys_to_the_bit(u, v):
    import warnings

    from scipy.stats import spearmanr

    from vantor.utils.adapters.scipy_parts import spearman_correlation

    with warnings.catch_warnings(record=True) as theirs:
        warnings.simplefilter("always")
        expected = spearmanr(u, v).correlation
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        got = spearman_correlation(u, v)
    assert np.asarray(got, dtype=np.float64).tobytes() == np.asarray(expected, dtype=np.float64).tobytes()
    assert [w.category for w in ours] == [w.category for w in theirs]


@pytest.mark.parametrize("n_trees, classes", [(1, 2), (5, 2), (4, 3)])
def test_xgboost_leaf_report_read_in_place_is_that_of_predict(n_trees, classes):
    xgb = pytest.importorskip("xgboost")
    from vantor.utils.adapters.xgboost_parts import xgboost_leaf_report

    rng = np.random.default_rng(1)
    X = rng.normal(size=(200, 4))
    X[::7, 2] = np.nan
    y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 1) * (classes == 3)
    model = xgb.XGBClassifier(n_estimators=n_trees, max_depth=3, n_jobs=1).fit(X, y)
    booster, matrix = model.get_booster(), xgb.DMatrix(X)
    expected = booster.predict(matrix, pred_leaf=True)
    with relied_on("xgboost", "xgboost.core._LIB.XGBoosterPredictFromDMatrix (its leaf report)"):
        report = xgboost_leaf_report(booster, matrix)
        assert report.shape == expected.shape and report.dtype == expected.dtype
        np.testing.assert_array_equal(report, expected)
        empty = xgboost_leaf_report(booster, xgb.DMatrix(X[:0]))
        assert empty.shape == booster.predict(xgb.DMatrix(X[:0]), pred_leaf=True).shape
