"""The test registry on a real sqlite tracking store: experiments, records, loading, deleting, report."""

import json
import math
import os
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest

from vantor.exceptions import FunctionNotSupported, InvalidArgument
from vantor.testsuite.local_testsuite import LocalTestSuite
from vantor.utils.results import ValidationResult


@pytest.fixture(scope="module", autouse=True)
def store(fresh_store):
    return fresh_store


def _chart(title, name_gap="auto"):
    return {"chart_id": title, "title": {"text": title}, "xAxis": [{"nameGap": name_gap}], "series": []}


def _auc(y, prediction):
    return 0.5


def _accuracy_result(auc=0.7):
    """Shaped like the accuracy table of a classifier: tuple chart keys, splits, a metric function."""
    table = pd.DataFrame({"AUC": [0.8, auc, auc - 0.8], "ACC": [0.1234567, float("nan"), float("inf")]},
                         index=["train", "test", "GAP"])
    return ValidationResult(
        key="diagnose_accuracy_table", data="credit", model="xgb",
        inputs={"train_dataset": "train", "test_dataset": "test", "metric": ("AUC", "ACC"), "scorer": _auc},
        value={"AUC": {"train": np.float64(0.8), "test": auc, "GAP": auc - 0.8}, ("pair", 1): [np.int64(3)]},
        table=table,
        options={("roc_auc", "train"): _chart("roc train"), ("roc_auc", "test"): _chart("roc test", 20)},
    )


def _runs(suite, name):
    return suite.mlflow_client.search_runs([suite.experiment_id], filter_string=f"run_name = '{name}'")


def test_suites_of_one_name_share_a_tagged_experiment():
    first, second = LocalTestSuite(name="s"), LocalTestSuite(name="s")
    assert first.experiment_id == second.experiment_id and first.mlflow_tag == "vantor_test"
    client = first.mlflow_client
    tags = client.get_experiment(first.experiment_id).tags
    assert tags["type"] == "vantor_test" and tags["register_purpose"] == "True"
    client.create_experiment("foreign", tags={"type": "other"})
    foreign = LocalTestSuite(name="foreign")
    assert client.get_experiment(foreign.experiment_id).tags == {"type": "other"}
    listing = LocalTestSuite.list()
    assert list(listing.columns) == ["Name", "Creation Time"]
    assert listing["Name"].tolist().count("s") == 1 and "foreign" not in listing["Name"].tolist()


def test_list_of_an_empty_store(monkeypatch, tmp_path):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    listing = LocalTestSuite.list()
    assert listing.empty and list(listing.columns) == ["Name", "Creation Time"]


def test_register_load_and_delete_the_accuracy_table():
    suite = LocalTestSuite(name="road")
    result = _accuracy_result()
    suite.register("acc", result)
    suite.register("acc", _accuracy_result(auc=0.6))
    listed = suite.list_registered_tests("acc")
    assert list(listed.columns)[:4] == ["Id", "Name", "Start Time", "Tags"] and len(listed) == 2
    first = _runs(suite, "acc")[0]
    loaded = suite.load_registered_test("acc")
    assert loaded["name"] == "acc-" + str(first.info.start_time)
    assert list(loaded) == ["key", "inputs", "model", "data", "value", "options", "table", "name"]
    assert loaded["table"]["AUC"]["test"] == 0.6
    pd.testing.assert_frame_equal(loaded["table"], _accuracy_result(auc=0.6).table)
    # Tuple keys are written as their parts joined, and a metric function as its name.
    assert list(loaded["options"]) == ["roc_auc_-_-_train", "roc_auc_-_-_test"]
    assert loaded["value"]["pair_-_-_1"] == [3] and loaded["value"]["AUC"]["train"] == 0.8
    assert loaded["inputs"]["scorer"] == "<function _auc>" and loaded["inputs"]["metric"] == ["AUC", "ACC"]
    assert math.isnan(loaded["table"]["ACC"]["test"])

    suite.delete_registed_test("acc")
    remaining = suite.list_registered_tests("acc")
    assert len(remaining) == 1 and remaining["Id"][0] != first.info.run_id
    assert not os.path.exists(os.path.join(os.environ["MLFLOW_HOME"], "mlruns", suite.experiment_id,
                                           first.info.run_id))
    assert suite.load_registered_test("acc", run_id=remaining["Id"][0])["table"]["AUC"]["test"] == 0.7
    assert suite.load_registered_test("nothing") is None
    suite.delete_registed_test("nothing")
    assert len(suite.list_registered_tests()) == 1


def _assert_same_table(loaded, table):
    if isinstance(table, pd.DataFrame):
        pd.testing.assert_frame_equal(loaded, table)
    elif isinstance(table, dict):
        assert list(loaded) == list(table)
        for key, frame in table.items():
            pd.testing.assert_frame_equal(loaded[key], frame)
    elif isinstance(table, list):
        assert isinstance(loaded, list) and len(loaded) == len(table)
        for back, frame in zip(loaded, table):
            pd.testing.assert_frame_equal(back, frame)
    else:
        assert loaded is table


@pytest.mark.parametrize("table", [
    pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", 1)])),
    pd.DataFrame({"v": [1.0, 2.0, 3.0], 7: [True, False, True], "n": [3, 1, 2], "t": ["0", "x", None]},
                 index=pd.Index([30, 10, 20], name="row")),
    pd.DataFrame({"v": [0.5]}, index=pd.Index([2.5])),
    {"train": pd.DataFrame({"v": [1]}), "test": pd.DataFrame({"w": [2]}, index=["a"])},
    {"full": pd.DataFrame({"v": [1]}), "none": pd.DataFrame(), "odd": pd.DataFrame({"cell": [{"deep": 1}]})},
    None,
    pd.DataFrame(index=[0, 1]),
    # one table per feature of a list-form explanation
    [pd.DataFrame({"Value": [0.5, 1.5], "Effect": [1.0, 2.0]}), pd.DataFrame({"Value": ["a"], "Effect": [3.0]})],
    # a mapping whose table is named like the list's marker stays a mapping
    {"list of tables": pd.DataFrame({"v": [1]})},
], ids=["multi-level", "labels-and-types", "float-rows", "two-tables", "with-empty-table", "none",
        "no-columns", "list-of-tables", "mapping-named-like-a-list"])
def test_table_comes_back_as_registered(table):
    suite = LocalTestSuite(name="tables")
    suite.register("t", ValidationResult(key="k", table=table))
    _assert_same_table(suite.load_registered_test("t")["table"], table)
    suite.delete_registed_test("t")


def _drop_table_types(suite, name):
    """Rewrite a record as versions before the table types were kept wrote it."""
    run = _runs(suite, name)[0]
    path = os.path.join(os.environ["MLFLOW_HOME"], "mlruns", suite.experiment_id, run.info.run_id, "artifacts",
                        name + ".json")
    record = json.load(open(path))
    del record["table_types"]
    with open(path, "w") as handle:
        json.dump(record, handle)


def test_records_written_without_table_types_still_load():
    suite = LocalTestSuite(name="earlier")
    suite.register("t", ValidationResult(key="k", table=pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples(
        [("a", "x"), ("a", 1)]))))
    _drop_table_types(suite, "t")
    table = suite.load_registered_test("t")["table"]
    assert list(table.columns) == [("a", "x"), ("a", "1")] and list(table.index) == ["0"]
    odd = pd.DataFrame({"cell": [{"deep": 1}]})
    suite.register("m", ValidationResult(key="k", table={"fine": pd.DataFrame({"v": [1]}), "odd": odd}))
    _drop_table_types(suite, "m")
    with pytest.raises(ValueError, match="'odd'"):
        suite.load_registered_test("m")


def test_register_options_tags_run_and_description():
    suite = LocalTestSuite(name="options")
    suite.register("tagged", _accuracy_result(), register_name="renamed", tags=["x", "y"], description="why")
    assert suite.load_registered_test("tagged") is None
    run = _runs(suite, "renamed")[0]
    assert run.data.tags["x"] == "x" and run.data.tags["y"] == "y"
    assert run.data.tags["mlflow.note.content"] == "why"
    suite.register("extra", _accuracy_result(), run_id=run.info.run_id)
    # A record registered into another record's run is listed and loaded by its own name.
    listed = suite.list_registered_tests()
    assert sorted(listed["Name"]) == ["extra", "renamed"] and set(listed["Id"]) == {run.info.run_id}
    assert all("vantor.records" not in tags for tags in listed["Tags"])
    assert list(suite.list_registered_tests("extra")["Name"]) == ["extra"]
    for run_id in (None, run.info.run_id):
        assert suite.load_registered_test("extra", run_id=run_id)["key"] == "diagnose_accuracy_table"
    files = os.listdir(os.path.join(os.environ["MLFLOW_HOME"], "mlruns", suite.experiment_id, run.info.run_id,
                                    "artifacts"))
    assert sorted(files) == ["extra.json", "renamed.json"]
    # Deleting it leaves the run's own record.
    suite.delete_registed_test("extra")
    assert list(suite.list_registered_tests()["Name"]) == ["renamed"]
    assert suite.load_registered_test("renamed")["key"] == "diagnose_accuracy_table"


def test_failed_registration_leaves_no_run():
    suite = LocalTestSuite(name="failing")
    with pytest.raises(TypeError):
        suite.register("bad", ValidationResult(key="k", value=pd.DataFrame({"a": [1]})))
    assert len(suite.list_registered_tests()) == 0


@pytest.mark.parametrize("call", [
    lambda s: s.register("a/b", _accuracy_result()),
    lambda s: s.register("ok", _accuracy_result(), register_name="../up"),
    lambda s: s.register("ok", _accuracy_result(), run_id="../../x"),
    lambda s: s.load_registered_test("x' or run_name != '"),
    lambda s: s.load_registered_test("a/b"),
    lambda s: s.load_registered_test("ok", run_id="x' or '1"),
    lambda s: s.delete_registed_test("x' or run_name != '"),
    lambda s: s.delete_registed_test(""),
    # Texts that the store's UTF-8 cannot hold.
    lambda s: s.register("ok\ud800", _accuracy_result()),
    lambda s: s.register("ok", _accuracy_result(), tags={"note": "\ud800"}),
    lambda s: s.register("ok", _accuracy_result(), tags=["\udfff"]),
    lambda s: s.register("ok", _accuracy_result(), description="a \ud800"),
])
def test_unsafe_names_are_refused_before_anything_happens(call):
    from mlflow.entities import ViewType

    suite = LocalTestSuite(name="unsafe")
    with pytest.raises(InvalidArgument):
        call(suite)
    assert len(suite.list_registered_tests()) == 0
    assert suite.mlflow_client.search_runs([suite.experiment_id], run_view_type=ViewType.ALL) == []


@pytest.fixture
def page_builder(monkeypatch):
    """A recorder in place of the page builder: keeps the name and payload, returns a page."""
    calls = []
    module = types.ModuleType("vantor.dashboard.utils.report")
    module.create_html_reprt = lambda exp_name, data: calls.append((exp_name, data)) or "<html>page</html>"
    monkeypatch.setitem(sys.modules, "vantor.dashboard.utils.report", module)
    return calls


def test_report_payload_oldest_first_and_page_safe(page_builder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    suite = LocalTestSuite(name="report")
    suite.register("first", _accuracy_result())
    frame = pd.DataFrame({"Finance": [0.1234567, -float("inf")], "text": ["nan", "keep"]})
    # a panel may leave an option empty (None), at the top or inside a group: it has no chart
    nested = {"a": _chart("a"), "b": {"c": _chart("c"), "d": _chart("d"), "e": None}, "f": None}
    suite.register("second", ValidationResult(key="k", data="d", model=["m1", "m2"], inputs={}, table=frame,
                                              options=nested))
    suite.register("first", _accuracy_result(auc=0.9))
    suite.register("empty", ValidationResult(key="k", inputs=None, options={}))
    suite.export_report("out/r/x.html")
    assert (tmp_path / "out" / "r" / "x.html").read_text() == "<html>page</html>"
    (name, payload), = page_builder
    assert name == "report"
    # Every registered run, oldest first; the two runs named "first" are told apart.
    names = [record["name"] for record in payload]
    assert names[1::2] == ["second", "empty"]
    assert [re.fullmatch(r"first #(\d) \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)", n).group(1) for n in names[::2]] == ["1", "2"]
    assert all(list(record) == ["name", "data", "model", "inputs", "tables", "plots"] for record in payload)
    first, second, again, empty = payload
    assert json.loads(first["tables"])[0]["data"][1][0] == 0.7 and json.loads(again["tables"])[0]["data"][1][0] == 0.9
    assert json.loads(second["model"]) == ["m1", "m2"] and json.loads(first["data"]) == "credit"
    assert [chart["chart_id"] for chart in json.loads(second["plots"])] == ["a", "c", "d"]
    # A text keeps its letters, "nan" among them; only a missing or infinite number reads as null.
    assert json.loads(second["tables"]) == [{"index": [0, 1], "columns": ["Finance", "text"],
                                            "data": [[0.123457, "nan"], [None, "keep"]]}]
    tables = json.loads(first["tables"])[0]
    assert tables["index"] == ["train", "test", "GAP"] and tables["data"][1][1] is None
    assert tables["data"][2][1] is None and tables["data"][0][1] == 0.123457
    plots = json.loads(first["plots"])
    assert [chart["xAxis"][0]["nameGap"] for chart in plots] == [40, 20]
    assert "NaN" not in first["tables"] and "Infinity" not in first["tables"]
    assert (empty["tables"], empty["plots"], empty["inputs"]) == ("[]", "[]", "null")


def test_report_tables_keep_their_names_and_significant_digits(page_builder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    suite = LocalTestSuite(name="digits")
    small = pd.DataFrame({"coef": [6.3e-07, 4e-07, -1.23456789e-12, 1234567.891234, 0.1234567, 0.0],
                          "count": [1234567, 2, 3, 4, 5, 6]})
    suite.register("lime", ValidationResult(key="k", table={"Group A": small, "Group B": small.head(1)}))
    suite.register("pdp", ValidationResult(key="k", table=[small.head(2), small.tail(1)]))
    suite.export_report()
    (_, [record, listed]), = page_builder
    assert [len(table["data"]) for table in json.loads(listed["tables"])] == [2, 1]
    tables = json.loads(record["tables"])
    assert [table["name"] for table in tables] == ["Group A", "Group B"]
    assert [row[0] for row in tables[0]["data"]] == [6.3e-07, 4e-07, -1.23457e-12, 1234567.891234, 0.123457, 0.0]
    assert [row[1] for row in tables[0]["data"]] == [1234567, 2, 3, 4, 5, 6]


def test_report_without_the_page_builder_writes_nothing(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "vantor.dashboard.utils.report", None)
    suite = LocalTestSuite(name=None)
    with pytest.raises(FunctionNotSupported, match="HTML report"):
        suite.export_report("out/report.html")
    assert list(tmp_path.iterdir()) == []


def test_report_default_path_and_unnamed_suite(page_builder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    suite = LocalTestSuite(name=None)
    suite.export_report()
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]
    assert page_builder == [(None, [])]


def test_display_test_results_reads_the_named_registry(monkeypatch):
    shown = []

    class ReportTemplate:
        def __init__(self, ts, panel_height=800, overflow_y="scroll"):
            self.ts = ts

        def show_panel(self, component_list):
            shown.append((self.ts.name, component_list))
            return "widget"

    module = types.ModuleType("vantor.dashboard.report_template")
    module.ReportTemplate = ReportTemplate
    monkeypatch.setitem(sys.modules, "vantor.dashboard.report_template", module)
    registry = LocalTestSuite(name="shown")
    registry.register("acc", _accuracy_result())
    registry.register("acc", _accuracy_result())
    registry.register("once", _accuracy_result())
    assert LocalTestSuite(name="other").display_test_results("shown") == "widget"
    LocalTestSuite().display_test_results("shown", test_list=[{"name": "acc", "display_table": True}])
    # Both runs of "acc" are shown, each loaded by its id under a heading that tells them apart.
    (suite_name, listed), given = shown
    assert suite_name == "shown" and listed[0] == "once" and given == ("shown", [{"name": "acc", "display_table": True}])
    runs = registry.list_registered_tests("acc")
    assert [item["run_id"] for item in listed[1:]] == runs["Id"].tolist()
    assert [item["label"].split(" (")[0] for item in listed[1:]] == ["acc #2", "acc #1"]
    assert all(item["name"] == "acc" and item["display_table"] and item["display_plot"] for item in listed[1:])

    monkeypatch.setitem(sys.modules, "vantor.dashboard.report_template", None)
    with pytest.raises(FunctionNotSupported, match="notebook report"):
        registry.display_test_results("shown")
