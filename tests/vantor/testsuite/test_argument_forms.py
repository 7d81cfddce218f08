"""What the suite's calls take: lists and mappings wherever tuples are taken, the same results as
the tuple forms; arrays and frames refused naming them; and refusals that name what was given
and the way on."""

import re

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import InvalidArgument
from vantor.models import VtDecisionTreeClassifier, VtElasticNet, VtLogisticRegression
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.testsuite.local_testsuite import LocalTestSuite


def _frame(n=240, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    frame["y"] = (frame.a + frame.b > 0).astype(int)
    return frame


@pytest.fixture(scope="module")
def suite():
    ds = LocalDataSet()
    ds.load_dataframe(_frame())
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    zoo = LocalModelZoo(ds, experiment_name="argument-forms")
    zoo.add_model(VtDecisionTreeClassifier(name="tree", max_depth=2))
    zoo.train_all(silent=True)
    return LocalTestSuite(ds, zoo.get_model("tree"))


@pytest.mark.parametrize("method, listed, tupled", [
    ("diagnose_slicing_accuracy", dict(features=["a"]), dict(features=("a",))),
    ("diagnose_slicing_accuracy", dict(features=["a", "b"]), dict(features=("a", "b"))),
    ("diagnose_slicing_accuracy", dict(features=[["a"], ["c"]]), dict(features=(("a",), ("c",)))),
    ("diagnose_slicing_overfit", dict(features=["b"]), dict(features=("b",))),
    ("diagnose_robustness", dict(perturb_features=["a"], noise_levels=[0.1, 0.2], n_repeats=2),
     dict(perturb_features=("a",), noise_levels=(0.1, 0.2), n_repeats=2)),
    ("diagnose_residual_analysis", dict(features=["a"]), dict(features="a")),
    ("explain_pdp", dict(features=[["a", "b"]]), dict(features=(("a", "b"),))),
])
def test_lists_give_what_tuples_give(suite, method, listed, tupled):
    given, expected = getattr(suite, method)(**listed), getattr(suite, method)(**tupled)
    assert repr(given.value) == repr(expected.value)


@pytest.mark.parametrize("method, arguments, message", [
    ("diagnose_slicing_accuracy", dict(features=np.array(["a"])),
     "diagnose_slicing_accuracy: the argument features is a ndarray, which cannot key its result"),
    ("diagnose_robustness", dict(perturb_features=pd.Series(["a"])), "the argument perturb_features is a Series"),
    ("diagnose_slicing_accuracy", dict(features="type"),
     "Feature 'type' is not in the provided feature_names list: name one of 'a', 'b', 'c', 'y'."),
    ("diagnose_residual_analysis", dict(features=["a", "b"]),
     "features must name one column of the data set ('a', 'b', 'c', 'y'), got ('a', 'b'); or set "
     "use_prediction=True"),
    ("diagnose_slicing_accuracy", dict(features="a", bins={"a": 3}),
     "bins must be a whole number of bins for method 'uniform', got {'a': 3}; a mapping of each feature's "
     "edges goes with method='precompute'."),
])
def test_refusals_name_what_was_given(suite, method, arguments, message):
    with pytest.raises((TypeError, ValueError, InvalidArgument), match=re.escape(message)):
        getattr(suite, method)(**arguments)


def test_a_step_without_a_target_and_holes_of_an_array_are_named():
    frame = _frame(80)
    frame.loc[3, "b"] = np.nan
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_random_split(random_state=0)
    ds.set_target(None)
    zoo = LocalModelZoo(ds, experiment_name="argument-forms")
    zoo.add_model(VtElasticNet(name="net"))
    no_target = r"The data set has no target, and this step learns or scores one: set it with set_target\(name\), " \
                r"naming one of its columns \('a', 'b', 'c', 'y'\)\."
    with pytest.raises(ValueError, match=no_target):
        zoo.train("net")
    with pytest.raises(ValueError, match=no_target):
        ds.get_X_y_data("train")
    # The zoo fits on the split's arrays: the refusal names the data set's column, not its position.
    ds.set_target("y")
    zoo.add_model(VtLogisticRegression(name="glm"))
    with pytest.raises(ValueError, match=re.escape("VtLogisticRegression does not take missing values, and X holds "
                                                   "NaN in ['b']: impute them first")):
        zoo.train("glm")
