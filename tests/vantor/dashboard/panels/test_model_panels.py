"""The model training, leaderboard and tuning panels on a real experiment and tracking store.

Widgets are driven as the browser would: traits set, buttons clicked, selects changed and table
buttons pressed; recording wrappers around the real zoo, tuner and chart call check what the
panels ask of them.
"""

import importlib.util

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_absolute_error, mean_squared_error


from vantor.dashboard.experiment import Experiment  # noqa: E402
from vantor.dashboard.panels import model_tune_panel  # noqa: E402
from vantor.dashboard.panels.config import MODEL_PARAM_DICT  # noqa: E402
from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel  # noqa: E402
from vantor.dashboard.panels.model_tune_panel import ModelTunePanel  # noqa: E402
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel  # noqa: E402
from vantor.data.local_dataset import LocalDataSet  # noqa: E402

# The tests build on one another: the panels the first ones show and the models they train and
# register are those the later ones read. With workers they run on one, in this order.
pytestmark = pytest.mark.xdist_group("model-panels")

HIDDEN = "d-none"


@pytest.fixture(scope="module")
def store(fresh_store):
    return fresh_store


def _register(name, columns, classification, rows=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, len(columns)))
    frame = pd.DataFrame(x, columns=columns)
    signal = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, -1]
    frame["y"] = (signal > 0).astype(int) if classification else signal + 0.1 * rng.normal(size=rows)
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.register(name=name)


@pytest.fixture(scope="module")
def exp(store):
    """Experiment "e1" on the regression split data set "A" (x1, x2, x3, y)."""
    _register("A", ["x1", "x2", "x3"], classification=False)
    experiment = Experiment("e1")
    experiment.data_load("A")
    return experiment


@pytest.fixture(scope="module")
def exp_cls(store):
    """Experiment "e2" on the classification split data set "B" (a, b, y)."""
    _register("B", ["a", "b"], classification=True, seed=1)
    experiment = Experiment("e2")
    experiment.data_load("B")
    return experiment


def _texts(widget):
    return [child for child in widget.children if isinstance(child, str)]


def _form_labels(panel):
    return [widget.label for widget in panel.initial_params]


def _set_form(panel, **values):
    keys = list(panel.model_param_dict[panel.model_obj])
    for key, value in values.items():
        panel.initial_params[keys.index(key)].v_model = value


def _drawer_alerts(panel):
    block = panel.whole_panel.children[0].children[-2]
    return [child.children[0] for child in block.children if type(child).__name__ == "Alert"]


@pytest.fixture(scope="module")
def zoo_panel(exp):
    panel = ModelZooPanel(experiment=exp)
    panel.show_panel()
    return panel


def test_training_form_and_read_back(zoo_panel, exp_cls, change):
    panel = zoo_panel
    assert panel.model_obj == "VtXGBRegressor" and panel.model_zoo.experiment_name == "A:e1"
    assert panel.model_type_select.v_model == "XGBoost" and panel.name_wid.v_model == "XGBoost"
    assert _form_labels(panel) == ["Max Depth", "n_estimators", "Learning Rate", "L1 Regularization",
                                   "L2 Regularization", "Random State", "Increasing Features",
                                   "Decreasing Features"]
    assert panel.initial_params[-1].items == ["x1", "x2", "x3"]
    _set_form(panel, mono_increasing_list=["x1", "x3"], mono_decreasing_list=["x2", "x3"])
    params = panel._render_params()
    assert params["monotone_constraints"] == (1, -1, 1) and params["max_depth"] == 2
    assert "mono_increasing_list" not in params and "mono_decreasing_list" not in params
    assert "silent" not in params and "verbose" not in params

    change(panel.model_type_select, "ReluDNN")
    assert panel.model_obj == "VtReLUDNNRegressor" and panel.name_wid.v_model == "ReluDNN"
    row = panel.switch_dict["train"]["output_area"][0].children[1]
    assert [column.children[0] for column in row.children] == panel.initial_params
    # The torch family is built from the read-back (where PyTorch is installed), not fitted.
    params = panel._render_params()
    assert 1e-05 in params.values()
    if importlib.util.find_spec("torch") is not None:
        from vantor.dashboard.panels.config import MODEL_DICT
        assert type(MODEL_DICT[panel.model_obj](**params)).__name__ == "VtReLUDNNRegressor"

    for family, key, value in (("CatBoost", "silent", True), ("LightGBM", "verbose", -1)):
        change(panel.model_type_select, family)
        assert panel._render_params()[key] == value
    change(panel.model_type_select, "GAMINet")
    _set_form(panel, mono_increasing_list=["x2"])
    params = panel._render_params()
    assert params["mono_increasing_list"] == ["x2"] and params["mono_decreasing_list"] == []
    assert params["feature_names"] == ["x1", "x2", "x3"]

    # A classification panel: its own feature lists, the first panel's unchanged.
    other = ModelZooPanel(experiment=exp_cls)
    other.show_panel()
    assert other.model_obj == "VtXGBClassifier"
    change(other.model_type_select, "GLM")
    assert other.model_obj == "VtLogisticRegression"
    assert _form_labels(other) == ["Penalty", "C", "Random State"]
    assert other.initial_params[0].items == ["l1", "l2", "elasticnet"] and other.initial_params[0].v_model == "l2"
    params = other._render_params()
    assert params["feature_names"] == ["a", "b"] and len(params["feature_types"]) == 2
    assert panel.model_param_dict["VtXGBRegressor"]["mono_increasing_list"]["info"] == ["x1", "x2", "x3"]
    assert MODEL_PARAM_DICT["VtXGBRegressor"]["mono_increasing_list"]["info"] == []
    change(panel.model_type_select, "DecisionTree")


def test_train_register_and_delete(zoo_panel, exp, monkeypatch):
    panel = zoo_panel
    assert panel.model_obj == "VtDecisionTreeRegressor"
    area = panel.switch_dict["train"]["output_area"]
    running, progress = area[2].children
    trained_card, register_card = area[3], area[4]
    table = trained_card.children[1].children[0]
    train_btn = area[1].children[1].children[0]
    assert HIDDEN in trained_card.class_ and HIDDEN in register_card.class_

    real_train = panel.model_zoo.train
    seen = []

    def recording_train(name):
        # while it fits: the bar and the running text show, and nothing can be clicked or changed
        seen.append((name, HIDDEN not in progress.class_))
        assert running.children == ["Running: training DecisionTree (%s)..." % panel.name_wid.v_model]
        assert train_btn.disabled and panel.model_type_select.disabled and panel.name_wid.disabled
        assert all(widget.disabled for widget in panel.initial_params)
        real_train(name)

    monkeypatch.setattr(panel.model_zoo, "train", recording_train)
    panel.name_wid.v_model = "dt"
    train_btn.fire_event("click", {})
    _set_form(panel, max_depth="4")
    # A name trained before is asked about: cancelled, nothing is fitted.
    train_btn.fire_event("click", {})
    assert panel.confirm.dialog.v_model is True and panel.confirm.title.children == ["Replace the trained model?"]
    assert '"dt" names a model trained here already' in panel.confirm.text.children[0]
    panel.confirm.cancel_btn.fire_event("click", {})
    assert seen == [("dt", True)] and panel.model_zoo.list_model_names() == ["dt"]
    panel.name_wid.v_model = "dt_v2"
    train_btn.fire_event("click", {})
    assert seen == [("dt", True), ("dt_v2", True)] and HIDDEN in progress.class_ and running.children == []
    assert not train_btn.disabled and not panel.model_type_select.disabled and not panel.name_wid.disabled
    assert panel.model_zoo.list_model_names() == ["dt", "dt_v2"]
    assert table.headers == ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"]
    scores = [row[4] for row in table.desserts]
    assert scores == sorted(scores) and {row[0] for row in table.desserts} == {"dt", "dt_v2"}
    assert HIDDEN not in trained_card.class_
    assert ["max_depth", "4"] in table.item_to_edit["dt_v2"]["desserts"]

    panel.name_wid.v_model = "d t"
    train_btn.fire_event("click", {})
    assert _drawer_alerts(panel) == ["There can not be space in model name"]
    assert panel.model_zoo.list_model_names() == ["dt", "dt_v2"] and HIDDEN in progress.class_

    # A setting the model cannot take is named in the panel in place of the earlier alert, and
    # the bar goes away.
    panel.name_wid.v_model = "bad"
    for text in ("2.5", ""):
        _set_form(panel, max_depth=text)
        train_btn.fire_event("click", {})
        assert _drawer_alerts(panel) == [f'Max Depth needs a whole number; got "{text}"']
    assert HIDDEN in progress.class_ and "bad" not in panel.model_zoo.list_model_names()

    # Confirmed, the new fit replaces the old one: its row shows it, and its icon registers it.
    panel.name_wid.v_model = "dt"
    _set_form(panel, max_depth="3")
    train_btn.fire_event("click", {})
    panel.confirm.confirm_btn.fire_event("click", {})
    assert panel.model_zoo.list_model_names() == ["dt", "dt_v2"] and len(table.desserts) == 2
    assert ["max_depth", "3"] in table.item_to_edit["dt"]["desserts"]
    dt_row = next(row for row in table.desserts if row[0] == "dt")
    real_register = exp.register_model
    registering = []

    def recording_register(**arguments):
        # while it registers: the bar and what happens show
        registering.append((HIDDEN not in progress.class_, list(running.children)))
        real_register(**arguments)

    monkeypatch.setattr(exp, "register_model", recording_register)
    table.vue_click_btn(dt_row)
    monkeypatch.undo()
    assert registering == [(True, ['Running: registering "dt"...'])] and running.children == []
    assert HIDDEN in progress.class_ and "A:dt" in exp.get_mlflow_experiment().tags["models"]
    assert panel.snackbar.v_model is True and not table.disable_click
    assert panel.snackbar in panel.whole_panel.children[0].children[-2].children
    assert HIDDEN not in register_card.class_
    registered = panel.leaderboard_out
    assert registered.headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert [row[0] for row in registered.desserts] == ["dt"]
    assert ["max_depth", "3"] in registered.item_to_edit["dt"]["desserts"]

    board = ModelLeaderboardPanel(experiment=exp)
    board.show_panel()
    table_wid = board.leaderboard_out
    assert [header["text"] for header in table_wid.headers] == [
        "Model", "train MSE", "test MSE", "train MAE", "test MAE", "Parameters", "Delete"]
    record = table_wid.items[0]
    model = panel.model_zoo.get_model("dt")
    test_x, test_y = panel.ds.test_x, panel.ds.test_y
    train_x, train_y = panel.ds.train_x, panel.ds.train_y
    assert record["Model"] == "dt"
    assert record["test MSE"] == round(mean_squared_error(test_y, model.predict(test_x)), 4)
    assert record["train MAE"] == round(mean_absolute_error(train_y, model.predict(train_x)), 4)
    assert ["max_depth", "3"] in table_wid.item_to_edit["dt"]["desserts"]

    # The delete icon asks first: cancelled, nothing changes; confirmed, the model goes.
    table_wid.vue_click_btn(record)
    assert board.confirm.dialog.v_model is True and "dt" in board.confirm.text.children[0]
    board.confirm.cancel_btn.fire_event("click", {})
    assert board.confirm.dialog.v_model is False and [row["Model"] for row in table_wid.items] == ["dt"]
    table_wid.vue_click_btn(record)
    board.confirm.confirm_btn.fire_event("click", {})
    assert [header["text"] for header in table_wid.headers] == ["Parameters", "Delete"]
    assert table_wid.items == []
    names = panel.model_zoo.list_registered_models()
    assert "dt" not in (names["Name"].tolist() if len(names) else [])
    assert "A:dt" not in exp.get_mlflow_experiment().tags["models"]

    # The training panel's own delete: register again, then delete from its table.
    table.vue_click_btn(dt_row)
    assert [row[0] for row in registered.desserts] == ["dt"] and panel.confirm.dialog.v_model is False
    # The same fit again would copy the version just made: the panel says so and files nothing.
    versions = len(panel.model_zoo.list_registered_models("dt"))
    table.vue_click_btn(dt_row)
    assert panel.confirm.dialog.v_model is False and len(panel.model_zoo.list_registered_models("dt")) == versions
    assert _drawer_alerts(panel) == [f'Nothing new to register: this fit of "dt" is registered already (version '
                                     f"{versions}). Train it again to register a new version."]
    assert panel.snackbar.v_model is False
    # Once the store holds a later version (filed elsewhere), a registration under the taken name
    # asks first; cancelled, the registered versions stay.
    exp.register_model(name="dt", modelzoo=panel.model_zoo)
    versions += 1
    table.vue_click_btn(dt_row)
    assert panel.confirm.dialog.v_model is True and f"(version {versions})" in panel.confirm.text.children[0]
    panel.confirm.cancel_btn.fire_event("click", {})
    assert len(panel.model_zoo.list_registered_models("dt")) == versions
    table.vue_click_btn(dt_row)
    panel.confirm.confirm_btn.fire_event("click", {})
    assert len(panel.model_zoo.list_registered_models("dt")) == versions + 1
    assert panel.snackbar.v_model is True
    registered.vue_click_btn(registered.desserts[0])
    assert [row[0] for row in registered.desserts] == ["dt"] and panel.confirm.dialog.v_model is True
    panel.confirm.confirm_btn.fire_event("click", {})
    assert registered.desserts == [] and HIDDEN in register_card.class_
    assert panel.snackbar.v_model is False  # "Model Registered" was about the model deleted now


def test_leaderboards_of_several_models(zoo_panel, exp):
    """Registered on another data set or twice: one row per model of the loaded data set."""
    panel = zoo_panel
    model = panel.model_zoo.get_model("dt_v2")
    exp.register_model(name="dt_v2", modelzoo=panel.model_zoo)
    exp.register_model(name="dt_v2", modelzoo=panel.model_zoo)
    exp.register_model(name="dt", modelzoo=panel.model_zoo)
    # Shown from what was recorded at registration: no model file is loaded (its pickle run).
    loads = []
    panel.model_zoo.load_registered_model = lambda *args, **kwargs: loads.append(args)
    board = panel._get_registered_leaderboard()
    assert sorted(board["Model"]) == ["dt", "dt_v2"]
    assert board["test MSE"].is_monotonic_increasing
    expected = mean_squared_error(panel.ds.test_y, model.predict(panel.ds.test_x))
    assert board.set_index("Model").loc["dt_v2", "test MSE"] == pytest.approx(expected)
    assert panel._get_trained_leaderboard()["Model"].tolist() == board["Model"].tolist()
    views = panel._get_registered_model_params()
    assert views["dt_v2"]["headers"] == ["Parameter", "Value"]
    assert ["max_depth", "4"] in views["dt_v2"]["desserts"]
    # A version registered without the record (by an earlier release) ranks last and says so.
    client = panel.model_zoo.mlflow_client
    newest = max(int(v.version) for v in client.search_model_versions("name='dt'"))
    for key in ("vantor.settings", "vantor.scores"):
        client.delete_model_version_tag("dt", str(newest), key)
    board = panel._get_registered_leaderboard()
    assert board["Model"].tolist()[-1] == "dt" and board["test MSE"].isna().tolist() == [False, True]
    assert panel._get_registered_model_params()["dt"]["desserts"][0][0] == "(not recorded)"
    # A hand-edited record ranks nothing first.
    for text in ('{"train MSE": 1.0, "test MSE": -Infinity}', '{"train MSE": 1.0, "test MSE": -5}'):
        client.set_model_version_tag("dt", str(newest), "vantor.scores", text)
        assert panel._get_registered_leaderboard()["Model"].tolist()[-1] == "dt"
    assert loads == []
    for name in ("dt", "dt_v2"):
        exp.delete_model(name=name, dataset="A")
    assert panel._get_registered_leaderboard().empty


_NESTED = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("text", [
    _NESTED, '{"a": ' * 50_000 + "1" + "}" * 50_000, "not json", "[1, 2]", '"text"', "null",
    '{"test MSE": NaN}', '{"test MSE": -Infinity}', '{"test MSE": -5}', '{"test AUC": 1.5}', '{"test MSE": "0.1"}',
    '{"test MSE": true}', '{"test MSE": [0.1]}',
])
def test_a_damaged_scores_record_ranks_as_none(text):
    from vantor.dashboard.panels.model_views import recorded_scores

    assert recorded_scores({"vantor.scores": text}) == {}


@pytest.mark.parametrize("text", [
    _NESTED, "not json", '{"class": "VtDecisionTreeRegressor"}', '{"class": 3, "params": {}}',
    '{"class": "VtDecisionTreeRegressor", "params": [1]}',
    '{"class": "VtDecisionTreeRegressor", "params": {"max_depth": ' + _NESTED + "}}",
])
def test_a_damaged_settings_record_reads_not_recorded(text):
    from vantor.dashboard.panels.model_views import recorded_parameter_view

    view = recorded_parameter_view({"vantor.settings": text}, MODEL_PARAM_DICT)
    assert view["desserts"][0][0] == "(not recorded)"


def test_recorded_scores_and_settings_read_back():
    from vantor.dashboard.panels.model_views import recorded_parameter_view, recorded_scores

    tags = {"vantor.scores": '{"train MSE": 0.5, "test MSE": 0, "test R2": -3.5, "test AUC": 1}',
            "vantor.settings": '{"class": "VtDecisionTreeRegressor", "params": {"max_depth": "4"}}'}
    assert recorded_scores(tags) == {"train MSE": 0.5, "test MSE": 0.0, "test R2": -3.5, "test AUC": 1.0}
    assert ["max_depth", "4"] in recorded_parameter_view(tags, MODEL_PARAM_DICT)["desserts"]


def test_a_hand_edited_long_setting_is_shown_cut_with_its_length():
    import json

    from vantor.dashboard.panels.model_views import recorded_parameter_view

    long = "7" * 5_000_000
    tags = {"vantor.settings": json.dumps({"class": "VtDecisionTreeRegressor",
                                           "params": {"max_depth": long, "random_state": "3"}})}
    shown = dict(recorded_parameter_view(tags, MODEL_PARAM_DICT)["desserts"])
    assert shown["max_depth"] == "7" * 200 + "... (5,000,000 characters)"
    assert shown["random_state"] == "3"


@pytest.mark.parametrize("family", ["XGBoost", "LightGBM", "CatBoost"])
def test_boosting_families_train(zoo_panel, family, change):
    panel = zoo_panel
    change(panel.model_type_select, family)
    _set_form(panel, n_estimators="10")
    panel.name_wid.v_model = family
    panel.train_model(None, "click", {})
    assert panel.model_zoo.run_logs[family]["test MSE"] > 0
    table = panel.switch_dict["train"]["output_area"][3].children[1].children[0]
    assert family in [row[0] for row in table.desserts]


def test_classification_leaderboard(exp_cls):
    panel = ModelZooPanel(experiment=exp_cls)
    panel.show_panel()
    for name, depth in (("shallow", "1"), ("deep", "3")):
        panel.change_model_type(None, "change", "DecisionTree")
        _set_form(panel, max_depth=depth)
        panel.name_wid.v_model = name
        panel.train_model(None, "click", {})
    area = panel.switch_dict["train"]["output_area"]
    table = area[3].children[1].children[0]
    assert table.headers[3:] == ["train AUC", "test AUC", "train ACC", "test ACC"]
    aucs = [row[4] for row in table.desserts]
    assert aucs == sorted(aucs, reverse=True)
    # The registered leaderboard ranks them by the scores recorded at registration.
    for name in ("shallow", "deep"):
        exp_cls.register_model(name=name, modelzoo=panel.model_zoo)
    board = panel._get_registered_leaderboard()
    assert list(board.columns) == ["Model", "train AUC", "test AUC", "train ACC", "test ACC"]
    assert sorted(board["Model"]) == ["deep", "shallow"] and board["test AUC"].is_monotonic_decreasing
    assert board.set_index("Model").loc["deep", "test AUC"] == pytest.approx(panel.model_zoo.run_logs["deep"]["test AUC"])


def _search_row(panel):
    panel.add_but.fire_event("click", {})
    return panel.tune_area.children[-1]


def _fixed_row(panel):
    panel.second_add_but.fire_event("click", {})
    return panel.fixed_area.children[-1]


def _cell(row, position):
    return row.children[position].children[0]


def _alerts(output):
    texts = []
    for entry in output.outputs:
        data = entry.get("data", {})
        if "text/plain" in data and "Alert" in data["text/plain"]:
            texts.append(data["text/plain"])
    return texts


@pytest.fixture(scope="module")
def tune_panel(exp):
    panel = ModelTunePanel(experiment=exp)
    panel.show_panel()
    return panel


def test_tuning_panel_and_editor(tune_panel, change):
    panel = tune_panel
    assert panel.model_obj == "VtXGBRegressor" and panel.metric_select.items == ["MSE", "MAE", "R2"]
    assert panel.metric_select.v_model == ["MSE"] and HIDDEN in panel.grid_select.class_
    assert panel.new_model_name.v_model == "XGBoost-Tuned" and panel.new_model_name.disabled
    row = _search_row(panel)
    assert _cell(row, 0).items == ["max_depth", "n_estimators", "eta", "reg_alpha", "reg_lambda"]
    assert _cell(row, 0).label == "Parameter: Integer" and len(row.children) == 6
    fixed = _fixed_row(panel)
    assert "random_state" in _cell(fixed, 0).items and "mono_increasing_list" not in _cell(fixed, 0).items

    change(panel.method_select, "Random")
    assert HIDDEN not in panel.grid_select.class_
    change(_cell(row, 0), "eta")
    assert _cell(row, 0).label == "Parameter: Continuous" and _cell(row, 4).v_model == ""
    change(panel.method_select, "Grid")
    assert HIDDEN in panel.grid_select.class_ and _cell(row, 4).v_model == ""

    change(panel.model_type_select, "DecisionTree")
    assert panel.model_obj == "VtDecisionTreeRegressor" and panel.tune_area.children == []
    assert panel.new_model_name.v_model == "DecisionTree-Tuned"
    rows = [_search_row(panel) for _ in range(3)]
    change(_cell(rows[0], 0), "criterion")
    assert len(rows[0].children) == 3 and _cell(rows[0], 0).label == "Parameter: Categorical"
    assert _cell(rows[0], 1).v_model == ["squared_error"]
    _cell(rows[1], 5).fire_event("click", {})
    assert panel.tune_area.children == [rows[0], rows[2]]
    for remaining in (rows[0], rows[2]):
        _cell(remaining, len(remaining.children) - 1).fire_event("click", {})
    fixed = _fixed_row(panel)
    _cell(fixed, 2).fire_event("click", {})
    assert panel.fixed_area.children == [fixed] and fixed.children == []


def test_tuning_run_and_register(tune_panel, exp, monkeypatch):
    panel = tune_panel
    assert panel.model_obj == "VtDecisionTreeRegressor"
    runs, charts = [], []

    class RecordingGrid(model_tune_panel.ModelTuneGridSearch):
        def run(self, **kwargs):
            runs.append(kwargs)
            return super().run(**kwargs)

    monkeypatch.setattr(model_tune_panel, "ModelTuneGridSearch", RecordingGrid)
    monkeypatch.setattr(model_tune_panel.lumeplot, "lumeplot_plot", lambda options: charts.append(options))

    # No rows (only an emptied fixed row): nothing is searched.
    panel.tune_model(None, "click", {})
    assert runs == [] and len(_alerts(panel.tune_out)) == 1 and "No parameter is set" in _alerts(panel.tune_out)[0]
    assert HIDDEN not in panel.register_card.class_ and panel.new_model_name.disabled

    row = _search_row(panel)
    assert _cell(row, 0).v_model == "max_depth"
    _cell(row, 2).v_model, _cell(row, 3).v_model, _cell(row, 4).v_model = "1", "10", "5"
    panel.tune_model(None, "click", {})
    assert len(runs) == 1 and runs[0]["param_grid"] == {"max_depth": [1, 3, 5, 7, 9]}
    assert runs[0]["metric"] == ["MSE"]
    n = panel.ds.train_x.shape[0]
    (fit_rows, score_rows), = runs[0]["cv"].split(np.arange(n))
    assert len(score_rows) == round(n * 0.2) and sorted(np.concatenate([fit_rows, score_rows])) == list(range(n))
    assert panel.fold_note.children == [
        f"Scored on a fold of 20% of the {n} training rows drawn with seed 0: "
        "cv=ShuffleSplit(n_splits=1, test_size=0.2, random_state=0), the model seeded with random_state=0"]
    assert panel.fold_note.model_id in str(panel.tune_out.outputs)
    table = panel.result_table
    # The same search gives the same table, and the tuner called with the fold the panel names too.
    first = [dict(item) for item in table.items]
    panel.tune_model(None, "click", {})
    assert table.items == first and len(runs) == 2
    from sklearn.model_selection import ShuffleSplit

    by_call = model_tune_panel.ModelTuneGridSearch(panel.ds, model_tune_panel.build_model(panel.model_obj, random_state=0)).run(
        param_grid={"max_depth": [1, 3, 5, 7, 9]}, metric=["MSE"],
        cv=ShuffleSplit(n_splits=1, test_size=0.2, random_state=0)).table
    assert sorted(item["MSE"] for item in first) == sorted(by_call["MSE"].round(4).tolist())
    del runs[1:]  # the second run and the call above
    assert [header["text"] for header in table.headers] == ["index", "max_depth", "MSE", "Register"]
    assert table.sort_metric == "MSE" and table.sort_asc is False and len(table.items) == 5
    axis = next(axis for axis in charts[-1]["parallelAxis"] if axis["name"] == "max_depth")
    assert axis["min"] is None and axis["max"] is None
    assert panel.switch_dict["tune"]["latest_result"].key == "tune" and not panel.new_model_name.disabled

    # Refused search spaces leave the last run's results as they are.
    second = _search_row(panel)
    panel.tune_model(None, "click", {})
    assert "Repeated tuning parameters are not allowed" in _alerts(panel.tune_out)[0] and len(runs) == 1
    _cell(second, 5).fire_event("click", {})
    fixed = _fixed_row(panel)
    assert _cell(fixed, 0).v_model == "max_depth"
    panel.tune_model(None, "click", {})
    assert "Same parameter cannot be tuned and fixed at the same time" in _alerts(panel.tune_out)[0]
    _cell(fixed, 2).fire_event("click", {})
    _cell(row, 4).v_model = "0"
    panel.tune_model(None, "click", {})
    assert 'max_depth: n_grid must be a whole number from 1 up; got "0"' in _alerts(panel.tune_out)[0]
    assert len(table.items) == 5
    _cell(row, 4).v_model = "5"
    _cell(row, 3).v_model = ""
    panel.tune_model(None, "click", {})
    assert 'max_depth: Max needs a number; got ""' in _alerts(panel.tune_out)[0] and len(runs) == 1
    _cell(row, 3).v_model = "10"
    _cell(row, 4).v_model = "5"

    # A failed search is reported in the chart area; its earlier table is not offered.
    def failing(self, **kwargs):
        raise RuntimeError("search failed")

    monkeypatch.setattr(RecordingGrid, "run", failing)
    charts.clear()
    panel.tune_model(None, "click", {})
    assert charts == [] and HIDDEN in panel.register_card.class_
    assert any("search failed" in entry.get("text", "") for entry in panel.tune_out.outputs)
    assert HIDDEN in panel.model_train_progress.class_
    monkeypatch.setattr(RecordingGrid, "run", lambda self, **kwargs: model_tune_panel.ModelTuneGridSearch.run(
        self, **kwargs))
    panel.tune_model(None, "click", {})

    record = next(item for item in table.items if item["index"] == 3)
    table.vue_click_btn(record)
    tuned = panel.model_zoo.get_model("DecisionTree-Tuned")
    assert tuned.get_params()["max_depth"] == 7
    assert "A:DecisionTree-Tuned" in exp.get_mlflow_experiment().tags["models"]
    assert panel.snackbar.v_model is True and table.disable_btn is False

    # A failed training registers nothing and opens no snackbar.
    panel.snackbar.v_model = False
    panel.new_model_name.v_model = "Tuned-2"
    monkeypatch.setattr(panel.model_zoo, "train", lambda name: (_ for _ in ()).throw(RuntimeError("fit failed")))
    table.vue_click_btn(record)
    assert panel.snackbar.v_model is False and "Tuned-2" not in exp.get_mlflow_experiment().tags["models"]
    assert table.disable_btn is False and HIDDEN in panel.model_train_progress.class_
    panel.new_model_name.v_model = "a b"
    table.vue_click_btn(record)
    assert "There can not be space in model name" in _alerts(panel.tune_out)[-1]


def test_random_search_draws_the_asked_number(tune_panel, monkeypatch, change):
    panel = tune_panel
    draws = []

    class RecordingRandom(model_tune_panel.ModelTuneRandomSearch):
        def run(self, **kwargs):
            draws.append(kwargs)
            return super().run(**kwargs)

    monkeypatch.setattr(model_tune_panel, "ModelTuneRandomSearch", RecordingRandom)
    monkeypatch.setattr(model_tune_panel.lumeplot, "lumeplot_plot", lambda options: None)
    change(panel.method_select, "Random")
    panel.grid_select.v_model = "3"
    change(panel.model_type_select, "DecisionTree")
    row = _search_row(panel)
    change(_cell(row, 0), "criterion")
    _cell(row, 1).v_model = ["squared_error", "absolute_error"]
    panel.tune_model(None, "click", {})
    assert draws[0]["n_iter"] == 3 and draws[0]["param_distributions"] == {
        "criterion": ["squared_error", "absolute_error"]}
    assert len(panel.result_table.items) == 2  # two distinct candidates drawn
    change(panel.method_select, "Grid")


def test_panels_without_split_data(store, change):
    """An experiment without data: the loading alert stands in for each panel's tab."""
    empty = Experiment("e-empty")
    for panel_class in (ModelZooPanel, ModelTunePanel, ModelLeaderboardPanel):
        panel = panel_class(experiment=empty)
        whole = panel.show_panel()
        slot = whole.children[1].children[0]
        assert [alert.children[0] for alert in slot.children] == ["No splitted data is registered"]
    panel = ModelZooPanel(experiment=empty)
    panel.show_panel()
    assert panel.model_obj == "VtXGBClassifier"
    change(panel.model_type_select, "GLM")
    assert (panel.model_type, panel.model_obj, panel.name_wid.v_model) == ("linear", "VtLogisticRegression", "GLM")


def test_data_set_change_rebinds_the_zoo(store, exp, change):
    """A panel of an experiment with two split data sets follows the select."""
    _register("C", ["u", "v"], classification=True, seed=2)
    exp.link_dataset("C", md=True)
    exp.support_multiple_datasets()
    for panel_class in (ModelZooPanel, ModelTunePanel, ModelLeaderboardPanel):
        panel = panel_class(experiment=exp)
        panel.show_panel()
        select = panel.dataset_select
        original = select.v_model
        target = next(item for item in select.items if item != original)
        before = panel.ds.name
        change(select, target)
        assert panel.ds.name != before
        assert panel.model_zoo.experiment_name == panel.ds.name + ":e1"
        features = panel.experiment.get_dataset_info()["feature_names"]
        assert panel.model_param_dict["VtXGBClassifier"]["mono_increasing_list"]["info"] == features
        if panel_class is not ModelLeaderboardPanel:
            assert panel.model is None and panel.model_obj == (
                "VtXGBRegressor" if panel.ds.task_type == "Regression" else "VtXGBClassifier")
        if panel_class is ModelZooPanel:
            assert panel.snackbar in panel.whole_panel.children[0].children[-2].children
        change(select, original)
