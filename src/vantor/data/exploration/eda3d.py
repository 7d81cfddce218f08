"""Three features in an interactive 3-D scatter chart, optionally coloured by a fourth."""

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

from ._protocol import clean_rows, feature_position, read_rows, sample_positions
from .eda2d import colored_scatter


def scatter_3d(x, y, z, colour, colour_name, colour_type, names, title):
    """The shared 3-D scatter of the explorer: named axes, a 120 box and 4-decimal tooltips."""
    # The charting package loads with the first chart drawn, not with the module.
    import lumeplot

    fig = colored_scatter(lumeplot.scatter3Dplot, (x, y, z), colour, colour_name, colour_type,
                          sampling=False)
    fig.set_xaxis(axis_name=names[0], lim=None)
    fig.set_yaxis(axis_name=names[1], lim=None)
    fig.set_zaxis(axis_name=names[2], lim=None)
    fig.grid.boxWidth = fig.grid.boxHeight = fig.grid.boxDepth = 120
    if title:
        fig.set_title(title)
    fig.set_tooltip(precision=4)
    return fig


class EDA3D:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_3d"

    def run(self, feature_x, feature_y, feature_z, feature_color=None, dataset="main",
            sample_method="random", sample_size=1000, random_state=0):
        """A 3-D scatter chart of three features of a split, coloured by ``feature_color``.

        At most ``sample_size`` rows (1000 by default) are drawn with ``random_state``; of these,
        the rows missing a value (or holding an infinite one) in an axis or the colour feature
        are left out, and ``value`` says how many rows were drawn and left out, and the gaps of
        each of these columns (`clean_rows`).
        """
        inputs = call_inputs()
        axes = [feature_position(self.dataset, f) for f in (feature_x, feature_y, feature_z)]
        data = read_rows(self.dataset, dataset)
        data = data[sample_positions(len(data), sample_size, random_state, sample_method)]
        ic = None if feature_color is None else feature_position(self.dataset, feature_color)
        data, rows = clean_rows(data, axes + ([] if ic is None else [ic]), self.dataset.all_feature_names)
        colour = None if ic is None else data[:, ic]
        colour_type = None if ic is None else self.dataset.all_feature_types[ic]
        fig = scatter_3d(*(data[:, i] for i in axes), colour, feature_color, colour_type,
                         (feature_x, feature_y, feature_z), None)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=rows,
                                options=fig.render())
