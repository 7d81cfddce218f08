import pytest

from lumeplot.plot.src.series import BarSeries, LineSeries, ScatterSeries


@pytest.fixture
def line():
    """A line series over x 0..10 and y -5..5."""

    def build(x=(0, 10), y=(-5, 5), **kwargs):
        return LineSeries(data=[[x[0], y[0]], [x[1], y[1]]], **kwargs)

    return build


@pytest.fixture
def bar():
    return lambda: BarSeries(data=[["a", 0.2], ["b", 0.9]], x_value=["a", "b"])


@pytest.fixture
def scatter():
    return lambda: ScatterSeries(data=[[1, 2], [3, 5], [2, 4]])


@pytest.fixture
def shown(monkeypatch):
    """Record the trees handed to the renderer instead of displaying them."""
    import lumeplot.plot.container.figure as module

    calls = []

    def fake_plot(options, return_html=False, silent=False):
        calls.append(options)
        return "<html>" if return_html else None

    monkeypatch.setattr(module, "lumeplot_plot", fake_plot)
    return calls
