import pytest

ATTRS = ("title", "legend", "grid", "xAxis", "yAxis", "zAxis", "tooltip", "toolbox", "dataZoom",
         "visualmap", "brush", "animation", "event")


class Figure:
    """Just the attributes and the annotation hook that the builders use."""

    def __init__(self, series=None, **attrs):
        for name in ATTRS:
            setattr(self, name, attrs.get(name))
        self.series = series if series is not None else []
        self.annotations = []

    def add_annotation(self, **kwargs):
        self.annotations.append(kwargs)


class Figure3D(Figure):
    pass


class SubPlots(Figure):
    pass


@pytest.fixture
def fig():
    return Figure()


@pytest.fixture
def make_fig():
    return Figure


@pytest.fixture
def make_fig3d():
    return Figure3D


@pytest.fixture
def make_subplots():
    return SubPlots
