"""The registry panel on a real tracking store: upload, data-set pages, experiment browser."""

import io
import time

import numpy as np
import pandas as pd
import pytest


from vantor.dashboard.experiment import Experiment  # noqa: E402
from vantor.data.local_dataset import LocalDataSet  # noqa: E402

# The tests build on one another: the panels the first ones show and the models they train and
# register are those the later ones read. With workers they run on one, in this order.
pytestmark = pytest.mark.xdist_group("registry-hub-panel")

DEMOS = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]


@pytest.fixture(scope="module", autouse=True)
def store(fresh_store):
    return fresh_store


@pytest.fixture(scope="module")
def panel(store):
    from vantor.dashboard.panels.registry_panel import RegistryPanel

    return RegistryPanel()


def _csv(rows, seed=0, columns=("x1", "x2", "y")):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, len(columns))), columns=list(columns))
    return frame.to_csv(index=False).encode("utf-8")


def _choose(form, name, content):
    """The browser's choice of one file, and what the widget reads for it."""
    files = [{"name": name, "size": len(content), "type": "text/csv", "lastModified": 0}]
    form["file_input_wid"].get_files = lambda timeout=30: [dict(files[0], file_obj=io.BytesIO(content))]
    form["observe_upload"](form["file_input_wid"], "change", files)


def _upload(form, name, content, kind="Main", override=False, parent=None):
    _choose(form, name, content)
    form["data_type_select"].v_model = kind
    form["observe_data_load"](form["data_type_select"], "change", kind)
    form["override"].v_model = override
    form["parent_dataset_wid"].v_model = parent
    form["snackbar"].v_model = form["error_snackbar"].v_model = False
    form["register_data"](form["register_btn"], "click", None)
    if form["error_snackbar"].v_model:
        return form["error_snackbar"].children[0]
    assert form["snackbar"].v_model
    return "Data Registered"


def _delete(panel, browser, row):
    """Click a row's delete icon and confirm the question it asks."""
    browser.vue_delete_item(row)
    assert panel.confirm.dialog.v_model is True
    panel.confirm.confirm_btn.fire_event("click", {})


def _tab(panel, position):
    panel.switch_tab_general(position)
    return panel._output_slot().children


def test_frame_shows_two_tabs_and_builds_the_form_once(panel):
    widget = panel.show_panel()
    assert widget is panel.whole_panel
    text = repr(panel._drawer_children())
    assert "Registry Hub" in text and "DataSet" in text and "Experiment" in text
    assert panel._output_slot().children == []  # no tab runs at start
    assert [r["output_area"] for r in panel.switch_dict.values()] == [[], []]
    first = _tab(panel, 0)
    form = panel.upload_widgets
    assert form["popup_widget"] in first[0].children and panel.ds_registry_widget in first[0].children
    form["register_name_wid"].v_model = "typed"
    assert _tab(panel, 1) == [panel.exp_registry_widget, panel.confirm.dialog]
    assert _tab(panel, 0) == first and form["register_name_wid"].v_model == "typed"

    rows = form["row_widgets"]
    assert rows.children[2:] == [form["register_name_wid"], form["override"], form["register_btn"]]
    form["observe_data_load"](None, "change", "Extra")
    assert rows.children[2] is form["parent_dataset_wid"] and form["register_name_wid"].label == "Extra Data Name"
    form["observe_data_load"](None, "change", "Main")
    assert form["parent_dataset_wid"] not in rows.children and form["register_name_wid"].label == "Data Name"

    assert form["register_btn"].disabled
    for name, expected in (("report.csv", "report"), ("ab", ""), ("data.json", "data.")):
        _choose(form, name, b"a\n1\n")
        assert form["register_name_wid"].v_model == expected and not form["register_btn"].disabled
    form["observe_upload"](form["file_input_wid"], "change", [])
    assert form["register_btn"].disabled
    assert panel._get_data_splits("nope") == []


def test_upload_main_and_extra_data(panel, capsys):
    _tab(panel, 0)
    form = panel.upload_widgets
    time.sleep(1.1)  # listed times have whole seconds: "sales" must come after the demo sets
    assert _upload(form, "sales.csv", _csv(30)) == "Data Registered"
    assert form["register_name_wid"].v_model == "sales"
    assert panel.all_dataset_list[0]["Name"] == "sales" and panel.ds_registry_widget.items[0]["Name"] == "sales"
    assert "sales" in form["parent_dataset_wid"].items
    assert _upload(form, "sales.csv", _csv(30)) == (
        'The register name is taken by a registered dataset: check "Override" to replace it, or choose another name')
    demo_versions = len(LocalDataSet().list_registered_data("Demo-SimuCredit"))
    for override in (False, True):
        assert _upload(form, "Demo-SimuCredit.csv", _csv(5), override=override) == (
            'The demo data set "Demo-SimuCredit" cannot be replaced: choose another name.')
    assert len(LocalDataSet().list_registered_data("Demo-SimuCredit")) == demo_versions

    exp = Experiment("u1")
    exp.data_load("sales")
    other = Experiment("u2")
    other.data_load("Demo-CalHouse")
    capsys.readouterr()
    assert _upload(form, "sales.csv", _csv(40, seed=1), override=True) == "Data Registered"
    assert capsys.readouterr().out == "Experiment u1 is reset because it is related to data sales\n"
    assert exp.get_mlflow_experiment().tags["raw_dataset"] == ""
    assert other.get_mlflow_experiment().tags["raw_dataset"] == "Demo-CalHouse"

    for split, override in (("main", True), ("main", False), ("train", False)):
        assert _upload(form, split + ".csv", _csv(5), "Extra", override, "sales") == "This name is already in use."
    assert _upload(form, "extra1.csv", _csv(12), "Extra", False, "sales") == "Data Registered"
    assert _upload(form, "extra1.csv", _csv(9), "Extra", False, "sales") == (
        'This name is registered before. Please check "Override" to register.')
    assert _upload(form, "extra1.csv", _csv(9), "Extra", True, "sales") == "Data Registered"
    assert panel._get_data_splits("sales") == [
        {"Name": "main", "sample_size": 40, "disable_delete": True},
        {"Name": "extra1", "sample_size": 9, "disable_delete": False}]
    assert _upload(form, "odd.csv", _csv(5, columns=("a", "b")), "Extra", False, "sales") == (
        "This data is inconsistent with the original data.")

    before = LocalDataSet().list_registered_data()["Name"].tolist()
    refused = _upload(form, "../x.csv", _csv(5))
    assert form["register_name_wid"].v_model == "../x" and "../x" in refused
    assert LocalDataSet().list_registered_data()["Name"].tolist() == before


@pytest.mark.parametrize("content, note", [
    (b"a,b,c\n1,2,3\n4,5,6\n7,8,9,10,11\n",
     "This file is not a well-formed CSV file: Expected 3 fields in line 4, saw 5."),
    # The lines an editor shows, past a quoted line break: the parser counts records.
    (b'a,b\n"p\nq",2\n3,4,5\n', "This file is not a well-formed CSV file: Expected 2 fields in line 4, saw 3."),
    (b'a,b\n"p ""q""\nr",2\n\n3,"x\n5,6\n',
     "This file is not a well-formed CSV file: a quoted field opened on line 5 is never closed."),
    ("ville,note\nZürich,1\nGenève,2\n".encode("latin-1"),
     "This file is not UTF-8 text: save it as UTF-8 (CSV UTF-8) and upload it again."),
    (b"", "This file holds no data."),
    (b"a,b\n", "This file holds no data."),
])
def test_unreadable_uploads_say_why_and_register_nothing(panel, content, note):
    _tab(panel, 0)
    before = LocalDataSet().list_registered_data()["Name"].tolist()
    assert _upload(panel.upload_widgets, "bad.csv", content) == note
    assert LocalDataSet().list_registered_data()["Name"].tolist() == before


def test_an_upload_from_a_data_set_page_returns_to_the_list(panel):
    from vantor.dashboard.panels.registry_panel import DATASET_HEADERS

    _tab(panel, 0)
    browser = panel.ds_registry_widget
    browser.vue_view_detail(panel.all_dataset_list[0])
    assert browser.page == "view" and browser.headers[0]["text"] == "Data"
    assert _upload(panel.upload_widgets, "fromdetail.csv", _csv(6)) == "Data Registered"
    assert browser.page == "All" and browser.headers == DATASET_HEADERS
    assert "fromdetail" in [row["Name"] for row in browser.items]


def test_data_set_pages(panel, capsys):
    _tab(panel, 0)
    form = panel.upload_widgets
    time.sleep(1.1)  # listed times have whole seconds
    _upload(form, "pages.csv", _csv(25))
    _upload(form, "extra1.csv", _csv(7), "Extra", False, "pages")
    browser = panel.ds_registry_widget
    rows = {row["Name"]: row for row in browser.items}
    assert browser.items[0]["Name"] == "pages"
    assert all(rows[name]["disable_delete"] for name in DEMOS) and "disable_delete" not in rows["pages"]

    browser.vue_view_detail(rows["pages"])
    assert browser.page == "view" and browser.title == "Data Details"
    assert [(r["Name"], r["sample_size"]) for r in browser.items] == [("main", 25), ("extra1", 7)]
    assert browser.breadcrumbs[1] == {"text": "pages", "disabled": True, "href": "pages"}
    browser.vue_view_processing(browser.items[0])
    assert browser.title == "Preview" and len(browser.items) == 10
    assert [h["value"] for h in browser.headers] == ["x1", "x2", "y"]
    browser.vue_go_back("pages")
    browser.vue_view_processing(browser.items[1])
    assert len(browser.items) == 7
    browser.vue_go_back("pages")
    versions = len(LocalDataSet().list_registered_data("pages"))
    # Every delete icon asks first; cancelled, nothing goes.
    browser.vue_delete_item(browser.items[1])
    assert panel.confirm.text.children == ['The extra data "extra1" is deleted from the registered data set.']
    panel.confirm.cancel_btn.fire_event("click", {})
    assert len(browser.items) == 2 and len(LocalDataSet().list_registered_data("pages")) == versions
    _delete(panel, browser, browser.items[1])
    assert [r["Name"] for r in browser.items] == ["main"]
    assert len(LocalDataSet().list_registered_data("pages")) == versions + 1
    browser.vue_go_back("All")
    assert browser.page == "All" and browser.headers[2]["value"] == "view_detail"

    Experiment("d1").data_load("pages")
    Experiment("d2").data_load("pages")
    capsys.readouterr()
    _delete(panel, browser, {"Name": "pages"})
    assert sorted(capsys.readouterr().out.splitlines()) == [
        "Experiment d1 is reset because it is related to data pages",
        "Experiment d2 is reset because it is related to data pages"]
    assert "pages" not in [r["Name"] for r in browser.items] and browser.page == "All"


@pytest.fixture(scope="module")
def browsed(panel):
    """An experiment with processed data, a tree in the panels' zoo and three registered tests."""
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    exp = Experiment("bx")
    exp.data_load("Demo-SimuCredit")
    ds = LocalDataSet()
    ds.load_registered_data("Demo-SimuCredit")
    ds.set_target("Status")
    ds.set_random_split(random_state=0)
    names = ds.all_feature_names
    features = [{"name": n, "missing": 0, "unique": 2, "type": "numerical", "imputation": "-",
                 "binning": "-", "encoding": "-", "scaling": "minmax"} for n in names]
    settings = {"active": names[1:], "target_feature": "Status", "sample_weight": names[1]}
    processed = "Demo-SimuCredit_md_bx"
    ds.register(name=processed, tags={"preprocessing": {"features": features, "global_settings": settings}})
    exp.link_dataset(processed, md=True)
    ds = LocalDataSet()
    ds.load_registered_data(processed)
    X, y, _ = ds.get_X_y_data("train")
    zoo = LocalModelZoo(dataset=ds, experiment_name=processed + ":bx")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=2).fit(X, y), name="dt")
    exp.register_model("dt", zoo)
    result = AccuracyTable(ds, VtDecisionTreeClassifier(max_depth=2).fit(X, y)).run()
    exp.register_testsuite("acc", result)
    result.inputs = {"test_dataset": "test"}
    exp.register_testsuite("gap", result)
    result.inputs = {"dataset": np.float64(0.1), "x": float("nan")}  # printed as no literal
    exp.register_testsuite("odd", result)
    Experiment("empty")
    return exp, names, settings


def _row(panel, name):
    panel._index_page_()
    return next(row for row in panel.exp_registry_widget.items if row["name"] == name)


def test_experiment_index_and_details(panel, browsed):
    panel._dataset_page_()  # a data set registered after a split is listed too
    assert "Demo-SimuCredit_md_bx" in [row["Name"] for row in panel.ds_registry_widget.items]
    _tab(panel, 1)
    browser = panel.exp_registry_widget
    listed = [row["name"] for row in browser.items]
    assert "bx" in listed and "empty" in listed
    assert not any(n in listed for n in ("vantor_dataset", "Default")) and not any(":" in n for n in listed)
    row = _row(panel, "bx")
    assert list(row)[:6] == ["id", "name", "creation_time", "last_update_time", "dataset", "tags"]
    assert row["dataset"] == "Demo-SimuCredit" and row["tags"] == "{}"
    assert not any(row[k] for k in ("disable_detail", "disable_processing", "disable_model", "disable_testsuite"))
    empty = _row(panel, "empty")
    assert all(empty[k] for k in ("disable_detail", "disable_processing", "disable_model", "disable_testsuite"))

    browser.vue_view_detail(row)
    assert browser.title == "Data Details" and [r["Name"] for r in browser.items] == ["main", "train", "test"]
    assert browser.breadcrumbs == [{"text": "All", "disabled": False, "href": "all"},
                                   {"text": "bx", "disabled": True, "href": "bx"}]
    browser.vue_go_back("All")
    assert browser.page == "All" and browser.headers[0]["value"] == "name"


def test_processing_model_and_parameter_pages(panel, browsed, monkeypatch):
    from vantor.dashboard.panels.config import MODEL_PARAM_DICT

    _, names, settings = browsed
    browser = panel.exp_registry_widget
    browser.vue_view_processing(_row(panel, "bx"))
    assert browser.title == "Processing" and [r["name"] for r in browser.items] == names
    marks = {r["name"]: (r["active"], r["target_feature"], r["sample_weight"]) for r in browser.items}
    assert marks[names[0]][0] == "-" and marks[names[1]] == ("Yes", "-", "Yes")
    assert marks["Status"][1] == "Yes" and [m[1] for m in marks.values()].count("Yes") == 1
    assert "missing" not in browser.items[0] and "unique" not in browser.items[0]

    from vantor.models.local_model_zoo import LocalModelZoo

    loaded, load = [], LocalModelZoo.load_registered_model
    monkeypatch.setattr(LocalModelZoo, "load_registered_model",
                        lambda zoo, *args, **kwargs: loaded.append(args) or load(zoo, *args, **kwargs))
    browser.vue_view_model(_row(panel, "bx"))
    assert browser.title == "Model" and [r["Name"] for r in browser.items] == ["dt"]
    assert browser.items[0]["Tags"]["dataset"] == "Demo-SimuCredit_md_bx"
    assert loaded == []  # listing a store runs none of its model files
    browser.vue_view_model(browser.items[0])  # the "Parameters" icon
    assert len(loaded) == 1
    assert browser.title == "Parameters"
    shown = {r["Parameter"]: r["Value"] for r in browser.items}
    assert set(shown) <= set(MODEL_PARAM_DICT["VtDecisionTreeClassifier"]) and shown["max_depth"] == "2"
    assert browser.breadcrumbs[1] == {"text": "bx", "disabled": False, "href": "bx"}
    browser.vue_go_back("bx")
    assert browser.title == "Model" and len(browser.items) == 1

    _delete(panel, browser, browser.items[0])
    assert browser.items == [] and browser.title == "Model"
    assert "Demo-SimuCredit_md_bx:dt" not in browsed[0].get_mlflow_experiment().tags["models"].split(",")


def test_test_page_and_deletions(panel, browsed):
    browser = panel.exp_registry_widget
    browser.vue_view_testsuite(_row(panel, "bx"))
    assert browser.title == "Testsuite"
    rows = {r["Name"]: r for r in browser.items}
    assert set(rows) == {"acc", "gap", "odd"}
    assert rows["acc"]["dataset"] == "Demo-SimuCredit_md" and rows["acc"]["data"] == "test"
    assert rows["gap"]["data"] == "test" and "data" not in rows["odd"]
    # Results of a test run by hand record no version of what they were made from: shown empty.
    assert [header["value"] for header in browser.headers][3:6] == ["data_version", "model", "model_version"]
    assert rows["acc"]["data_version"] == rows["acc"]["model_version"] == ""
    from vantor.dashboard.panels.registry_panel import _shown_version

    assert [_shown_version(v) for v in (None, float("nan"), 2, [1, None])] == ["", "", "2", "1, -"]
    _delete(panel, browser, rows["odd"])
    assert {r["Name"] for r in browser.items} == {"acc", "gap"}

    browser.vue_go_back("All")
    processed = "Demo-SimuCredit_md_bx"
    _delete(panel, browser, _row(panel, "bx"))
    assert "bx" not in [r["name"] for r in browser.items]
    assert len(browsed[0].fs.list_registered_tests()) == 0
    assert processed in LocalDataSet().list_registered_data()["Name"].tolist()


def test_the_lists_follow_what_another_page_registers(store):
    from vantor.dashboard.panels.registry_panel import RegistryPanel

    panel, other = RegistryPanel(), RegistryPanel()  # the hubs of two pages on one store
    for hub in (panel, other):
        hub.show_panel()
        _tab(hub, 0)
    browser = panel.ds_registry_widget
    _upload(other.upload_widgets, "elsewhere.csv", _csv(6))
    assert "elsewhere" not in [row["Name"] for row in browser.items]
    # A click on the open tab lists anew; so does the page shown again, and showing the tab.
    panel.selected_item.v_model = 0
    panel.selected_item.children[0].fire_event("click", {})
    assert "elsewhere" in [row["Name"] for row in browser.items]
    assert "elsewhere" in panel.upload_widgets["parent_dataset_wid"].items
    Experiment("elsewhere-exp")
    panel.selected_item.v_model = 1
    _tab(panel, 1)
    exp_browser = panel.exp_registry_widget
    assert "elsewhere-exp" in [row["name"] for row in exp_browser.items]
    Experiment("elsewhere-exp2")
    panel.page_focus.vue_page_shown()
    assert "elsewhere-exp2" in [row["name"] for row in exp_browser.items]
    LocalDataSet().delete_registered_data("elsewhere")
    panel.selected_item.v_model = 0
    _tab(panel, 0)
    assert "elsewhere" not in [row["Name"] for row in browser.items]
