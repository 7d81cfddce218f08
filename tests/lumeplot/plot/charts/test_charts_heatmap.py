import copy

import numpy as np
import pytest

from lumeplot.calculation.utils import hierarchical_heatmap
from lumeplot.plot.charts.heatmapplot import heatmap
from lumeplot.plot.container import Figure


def _visual_map(tree):
    return tree["visualMap"] if isinstance(tree["visualMap"], dict) else tree["visualMap"][0]


def test_cells_in_row_major_order_and_range():
    tree = heatmap([[1, 2, 3], [4, 5, 6]]).render()
    (serie,) = tree["series"]
    assert serie["data"] == [[0, 0, 1], [0, 1, 2], [0, 2, 3], [1, 0, 4], [1, 1, 5], [1, 2, 6]]
    assert tuple(serie["map_range"]) == (1, 6) and serie["label"] == {"show": False, "fontSize": 12}
    assert (_visual_map(tree)["min"], _visual_map(tree)["max"], _visual_map(tree)["type"]) == (1, 6, "continuous")
    assert _visual_map(heatmap([[1, 2]], visualmap_type="piecewise").render())["type"] == "piecewise"


def test_given_range_and_nan_cells():
    matrix = np.array([[0.5, np.nan], [-0.2, 0.9]])
    (serie,) = heatmap(matrix).render()["series"]
    assert tuple(serie["map_range"]) == (-0.2, 0.9) and np.isnan(serie["data"][1][2])
    (fixed,) = heatmap(matrix, map_min=-1, map_max=1).render()["series"]
    assert tuple(fixed["map_range"]) == (-1, 1)


def test_clustering_moves_rows_and_columns_together():
    rng = np.random.default_rng(0)
    base = rng.normal(size=(6, 4))
    matrix = np.corrcoef(base)
    names = [f"f{i}" for i in range(6)]
    order = hierarchical_heatmap(matrix).astype(int).tolist()
    tree = heatmap(matrix, clustermap=True, row_names=names, col_names=names).render()
    cells = {(i, j): v for i, j, v in tree["series"][0]["data"]}
    assert all(cells[i, j] == matrix[order[i], order[j]] for i in range(6) for j in range(6))
    assert tree["xAxis"][0]["data"] == [names[i] for i in order]
    with pytest.raises(ValueError, match="square"):
        heatmap(np.ones((2, 3)), clustermap=True)


def test_extent_labels_and_shape_check():
    tree = heatmap(np.zeros((3, 5)), extent=[0, 1, 10, 20]).render()
    assert tree["xAxis"][0]["data"] == [0.0, 0.5, 1.0]
    assert tree["yAxis"][0]["data"] == [10.0, 12.5, 15.0, 17.5, 20.0]
    with pytest.raises(ValueError, match="two-dimensional"):
        heatmap([1, 2, 3])


@pytest.mark.parametrize(
    "matrix",
    [np.array([[0.125, 3.5], [2.0, -1.0625]]), np.array([[1, 2], [30, 4]]), np.array([[0.5, np.nan], [np.nan, 0.25]])],
)
def test_visual_map_precision_matches_the_one_read_back_from_the_cells(matrix):
    fig = heatmap(matrix)
    again = Figure(series=[copy.copy(fig.series[0])]).render()
    assert _visual_map(fig.render()) == _visual_map(again)
