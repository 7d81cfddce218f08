import numpy as np
import pytest

from lumeplot.plot.charts.boxplot import boxplot, get_box_value
from lumeplot.plot.utils import auto_lim

VALUES = [1, 2, 3, 4, 100]


def _series(fig):
    return fig.render()["series"]


def test_five_numbers_and_outlier():
    box, outlier = _series(boxplot(VALUES, orient="vertical"))
    assert box["data"] == [[1.0, 2.0, 3.0, 4.0, 7.0]] and box["x_value"] == [0.0]
    assert outlier["type"] == "pictorialBar" and outlier["data"] == [[0, 100.0]] and outlier["barGap"] == "100.0%"
    assert tuple(box["y_lim"]) == tuple(auto_lim([1.0, 100.0]))
    (only,) = _series(boxplot(VALUES, orient="vertical", outliers=False))
    assert tuple(only["y_lim"]) == tuple(auto_lim([1.0, 7.0]))
    assert _series(boxplot(VALUES))[1]["data"] == [[100.0, 0]]


def test_outliers_are_found_against_the_unrounded_whisker_ends():
    values = np.array([0.123456, 0.13, 0.14, 0.15, 0.16])
    assert get_box_value(values)[0] == 0.1235  # the end lies at the smallest value, shown rounded
    # the smallest value is the box's own end, not an outlier of it
    assert len(_series(boxplot(np.zeros(5), values, orient="vertical"))) == 1
    box, outlier = _series(boxplot(np.zeros(6), [0.123456, 0.13, 0.14, 0.15, 0.16, 0.9], orient="vertical"))
    assert outlier["data"] == [[0, 0.9]]


def test_missing_values_are_dropped_before_the_statistics():
    x = [1, 1, 1, 1, 2, 2, 2, 3]
    y = [1.0, np.nan, 30.0, 2.0, 4.0, 5.0, 6.0, np.nan]
    (box,) = _series(boxplot(x, y, orient="vertical"))
    assert box["data"][0] == get_box_value([1.0, 30.0, 2.0]) == [1.0, 1.5, 2.0, 16.0, 30.0]
    assert box["data"][1] == [4.0, 4.5, 5.0, 5.5, 6.0]
    assert box["data"][2] == [0, 0, 0, 0, 0]  # nothing but missing values
    assert tuple(box["y_lim"]) == tuple(auto_lim([0.0, 30.0]))
    assert all(np.isnan(v) for v in get_box_value([np.nan, np.nan]))


def test_categories_order_and_rounding():
    x, y = [3, 1, 2, 3, 1, 2], [30, 10, 20, 31, 11, 21]
    (box,) = _series(boxplot(x, y, outliers=False))
    assert box["x_value"] == [1.0, 2.0, 3.0] and box["data"][0][2] == 10.5
    (ordered,) = _series(boxplot(x, y, order=[3, 1, 2], outliers=False))
    assert ordered["x_value"] == [3.0, 1.0, 2.0] and ordered["data"][0][2] == 30.5
    assert _series(boxplot([12.341, 12.344], [1, 2]))[0]["x_value"] == [12.34]
    with pytest.raises(KeyError):
        boxplot(x, y, order=[3, 1])


def test_labels_empty_boxes_gap_and_colours():
    series = _series(boxplot([1, 2, 1], [5, 6, 7], label=["a", "a", "b"], color="#1f77b4", orient="vertical"))
    a, b = series
    assert (a["name"], b["name"]) == ("a", "b")
    assert b["data"][1] == [0, 0, 0, 0, 0] and b["y_lim"][0] <= 0
    assert a["itemStyle"] == {"color": "#1f77b4b3", "borderColor": "#1f77b4"}
    values = [1, 2, 3, 4, 100, 1, 2, 3, 4, 100]
    outlier_gaps = [s["barGap"] for s in _series(boxplot(values, label=["p"] * 5 + ["q"] * 5)) if s["type"] == "pictorialBar"]
    assert outlier_gaps == ["50.0%", "50.0%"]


def test_limits_cover_low_and_high_outliers_of_a_label():
    x = [0] * 6 + [1] * 6
    y = [-100, 10, 11, 12, 13, 14] + [10, 11, 12, 13, 14, 500]
    box, outlier = _series(boxplot(x, y, orient="vertical"))
    assert sorted(v for _, v in outlier["data"]) == [-100.0, 500.0]
    assert tuple(box["y_lim"]) == tuple(auto_lim([-100.0, 500.0]))
