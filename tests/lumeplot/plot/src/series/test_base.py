"""Option mapping, generic axis rule and figure hints of the series base."""

import numpy as np
import pytest

from lumeplot.plot.src.series.base import SeriesBase
from lumeplot.plot.src.series.property import Property

PROPERTY_FIELDS = [
    "title", "grid", "legend", "yAxis", "xAxis", "visualmap", "toolbox", "tooltip", "brush",
    "dataZoom", "event", "graphic", "radar", "animation", "figsize",
]


class Component:
    def __init__(self, value):
        self.value = value

    def get_params(self):
        return {"value": self.value}


def test_get_params_keeps_falsy_values_and_places_keys_by_storage_order():
    params = SeriesBase(name_="s", data=[], clip=False, zlevel=0, id_="i").get_params()
    assert list(params)[:4] == ["id", "type", "name", "colorBy"]
    assert params["data"] == [] and params["clip"] is False and params["zlevel"] == 0
    assert list(params).index("zlevel") == list(params).index("colorBy") + 1


def test_get_params_expands_components_but_passes_containers_uncopied():
    rows = [[1, 2]]
    components = [Component(1)]
    series = SeriesBase(label=Component("x"), data=rows, markLine=components)
    params = series.get_params()
    assert params["label"] == {"value": "x"}
    assert params["data"] is rows
    assert params["markLine"] is components and isinstance(params["markLine"][0], Component)


def test_later_attributes_follow_constructor_keys_and_results_are_fresh():
    series = SeriesBase()
    series.extra = 1
    series.animation = False
    first, second = series.get_params(), series.get_params()
    assert list(first)[-1] == "extra" and first["animation"] is False
    assert first == second and first is not second


def test_generic_axis_worked_example():
    axes = SeriesBase(data=[["a", 1], ["b", 3], ["a", 2]]).get_axis()
    assert axes == {
        "x": {"axis_type": "category", "data": ["a", "b"]},
        "y": {"axis_type": "value", "data": [1, 3, 2], "lim": (0.8, 3.2)},
    }


@pytest.mark.parametrize("col, expected", [
    (["1", "2"], {"axis_type": "value", "data": ["1", "2"], "lim": (0.9, 2.1)}),
    ([1, None, 3], {"axis_type": "value", "data": [1, None, 3], "lim": (0.8, 3.2)}),
    ([1, 2.5], {"axis_type": "value", "data": [1.0, 2.5], "lim": (0.85, 2.65)}),
    ([10, "9"], {"axis_type": "value", "data": ["10", "9"], "lim": (8.9, 10.1)}),
    ([10, "a", 9], {"axis_type": "category", "data": ["10", "9", "a"]}),
])
def test_generic_kind_test_and_entries(col, expected):
    data = [[v, i] for i, v in enumerate(col)]
    assert SeriesBase(data=data).get_axis()["x"] == expected


def test_z_only_for_exactly_three_columns_and_decided_by_text():
    three = SeriesBase(data=[[1, 2, "3"], [2, 3, "4"]]).get_axis()
    assert three["z"] == {"axis_type": "category", "data": ["3", "4"]}
    numeric = SeriesBase(data=[[1, 2, 3], [2, 3, 5]]).get_axis()
    assert numeric["z"] == {"axis_type": "value", "data": [3, 5], "lim": (2.8, 5.2)}
    assert "z" not in SeriesBase(data=[[1, 2, 3, 4]]).get_axis()


def test_generic_axis_leaves_the_data_untouched():
    data = [["b", 1], ["a", 2]]
    SeriesBase(data=data).get_axis()
    assert data == [["b", 1], ["a", 2]]


@pytest.mark.parametrize("data", [None, [], [[1]], [[1, 2], [3]]])
def test_generic_axis_fails_on_tables_without_two_columns(data):
    with pytest.raises(IndexError):
        SeriesBase(data=data).get_axis()


def test_nan_stays_in_the_values_and_is_skipped_by_the_limits():
    y = SeriesBase(data=[[1, 2], [2, np.nan]]).get_axis()["y"]
    assert y["lim"] == (1.0, 3.0)
    assert y["data"][0] == 2 and np.isnan(y["data"][1])


def test_property_fields_and_base_hints_are_absent():
    hints = SeriesBase().get_property()
    assert isinstance(hints, Property)
    assert list(vars(hints)) == PROPERTY_FIELDS
    assert all(v is None for v in vars(hints).values())
    assert SeriesBase().get_property() is not hints
    assert Property(*range(15)).figsize == 14
