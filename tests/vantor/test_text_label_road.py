"""The README's road end to end on a frame shaped like a credit default table: a "No"/"Yes"
target, a text protected column, a numeric column typed by hand and a missing input value."""

import importlib.util

import numpy as np
import pandas as pd
import pytest

import vantor
from vantor.exceptions import ModelNotSupported
from vantor.models import VtGLMTreeClassifier, VtLogisticRegression, VtReLUDNNClassifier, VtXGBClassifier

N = 600
# The network joins the road where PyTorch is installed.
HAS_TORCH = importlib.util.find_spec("torch") is not None
MODELS = ["GLM", "XGB", "GLMTree"] + (["DNN"] if HAS_TORCH else [])


def _default_frame():
    rng = np.random.default_rng(7)
    student = rng.choice(["No", "Yes"], N, p=[0.7, 0.3])
    balance = rng.gamma(2.0, 420.0, N)
    income = rng.normal(40, 12, N) - 15 * (student == "Yes")
    cohort = rng.choice([1, 2, 3], N)  # three values: typed categorical unless set by hand
    logit = -5.5 + balance / 280 + 0.4 * (student == "Yes") + 0.1 * cohort
    default = np.where(rng.random(N) < 1 / (1 + np.exp(-logit)), "Yes", "No")
    frame = pd.DataFrame({"student": student, "balance": balance, "income": income, "cohort": cohort,
                          "default": default})
    frame.loc[[4, 40], "balance"] = np.nan
    return frame


@pytest.fixture(scope="module")
def road():
    frame = _default_frame()
    ds = vantor.DataSet(name="default-road")
    ds.load_dataframe(frame)
    ds.set_target("default")
    ds.set_feature_type("cohort", "numerical")
    ds.impute_missing(features=["balance"], method="median", add_indicators=False)
    ds.encode_categorical(features=["student"], method="ordinal")
    ds.scale_numerical(features=["balance", "income", "cohort"], method="standardize")
    ds.preprocess()
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_protected_data(frame[["student"]])
    zoo = vantor.ModelZoo(ds, experiment_name="default-road")
    zoo.add_model(VtLogisticRegression(name="GLM"))
    zoo.add_model(VtXGBClassifier(name="XGB", max_depth=2, n_estimators=40, n_jobs=2))
    zoo.add_model(VtGLMTreeClassifier(name="GLMTree", max_depth=1))
    if HAS_TORCH:
        zoo.add_model(VtReLUDNNClassifier(name="DNN", hidden_layer_sizes=(8,), max_epochs=200, n_jobs=1))
    zoo.train_all(silent=True)
    return frame, ds, zoo


def test_preparation_keeps_the_hand_set_type_and_fills_the_gap(road):
    _, ds, zoo = road
    assert ds.meta_info.get_feature("cohort").type == "numerical"
    X, y, _ = ds.get_X_y_data("main")
    assert not np.isnan(np.asarray(X, dtype=float)).any() and set(y) == {"No", "Yes"}
    board = zoo.leaderboard()
    assert list(board.index) == MODELS
    assert (board["test AUC"].astype(float) > 0.65).all()


def test_diagnostics_and_fairness_on_text_labels(road):
    _, ds, zoo = road
    model = zoo.get_model("XGB")
    ts = vantor.TestSuite(ds, model)
    assert ts.diagnose_accuracy_table().table.loc["test", "AUC"] > 0.8
    assert ts.diagnose_slicing_accuracy(features="balance", metric="AUC", bins=4).table.shape[0] > 0
    assert ts.diagnose_weakness_region(bins=3, min_count=5, geometry_n_estimators=20, mi_n_estimators=20) is not None
    group = {"Student": {"feature": "student", "protected": "Yes", "reference": "No"}}
    text = ts.diagnose_fairness(group_config=group, favorable_label="No").table.loc["AIR", "Student"]
    coded = ts.diagnose_fairness(group_config=group, favorable_label=0).table.loc["AIR", "Student"]
    X, _, _ = ds.get_X_y_data("test")
    student = ds.get_protected_data("test")[:, 0]
    favourable = model.predict(X) == "No"
    assert text == coded == pytest.approx(favourable[student == "Yes"].mean() / favourable[student == "No"].mean())
    pair = vantor.TestSuite(ds, models=[zoo.get_model(name) for name in zoo.list_model_names()])
    compared = pair.compare_fairness(group_config=group, favorable_label="No")
    assert compared.table.shape == (1, len(MODELS)) and compared.table.loc["AIR", ("XGB", "Student")] == pytest.approx(text)


INTERPRETATIONS = {
    "interpret_effects": {}, "interpret_ei": {}, "interpret_local_ei": {}, "interpret_coef": {}, "interpret_fi": {},
    "interpret_local_fi": {}, "interpret_local_linear_fi": {}, "interpret_llm_summary": {}, "interpret_llm_pc": {},
    "interpret_llm_profile": {"feature": "balance"}, "interpret_llm_violin": {}, "interpret_global_tree": {},
    "interpret_local_tree": {},
}
OFFERED = {
    "GLM": {"interpret_coef", "interpret_fi"},
    "XGB": {"interpret_effects", "interpret_ei", "interpret_local_ei", "interpret_fi", "interpret_local_fi"},
    "GLMTree": {"interpret_effects", "interpret_ei", "interpret_local_ei", "interpret_fi", "interpret_local_fi"},
    "DNN": {"interpret_fi", "interpret_local_linear_fi", "interpret_llm_summary", "interpret_llm_pc",
            "interpret_llm_profile", "interpret_llm_violin"},
}


@pytest.mark.parametrize("name", MODELS)
def test_every_interpretation_a_family_offers_runs_on_text_labels(road, name):
    _, ds, zoo = road
    ts = vantor.TestSuite(ds, zoo.get_model(name))
    ran = set()
    for operation, arguments in INTERPRETATIONS.items():
        try:
            result = getattr(ts, operation)(**arguments)
        except ModelNotSupported as refused:
            assert f"'{name}'" in str(refused) and f"has no {operation};" in str(refused)
            continue
        ran.add(operation)
        title = (result.options or {}).get("title", {}).get("text", "") if isinstance(result.options, dict) else ""
        if "Actual" in title:
            assert "Actual: No" in title or "Actual: Yes" in title
    assert ran >= OFFERED[name]
