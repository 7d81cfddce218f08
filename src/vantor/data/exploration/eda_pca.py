"""Principal components of chosen features: scores, loadings chart and a 3-D score scatter."""

import numpy as np
import pandas as pd

from vantor.data.utils.splits import rows_reader
from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

from ._protocol import clean_rows, feature_position, sample_positions
from .eda3d import scatter_3d

_ENCODERS = ("onehot", "ordinal")


class _RunRows:
    """The rows a projection ran on, kept as how to read them again rather than as a copy: the
    split's reader (`rows_reader`, which holds the data set's read-only frame), the sampled
    positions (None for every row) and the cleaning, so a scatter coloured by a feature reads that column again, the
    same values the run projected. The column read last is kept for the next scatter."""

    def __init__(self, read, sample, cleaned, names, columns):
        self.read, self.sample, self.cleaned, self.names, self.columns = read, sample, cleaned, names, columns
        self._last = (None, None)

    def rows(self):
        """The run's rows of its projected columns, as `clean_rows` left them."""
        data = self.read()
        if self.sample is not None:
            data = data[self.sample]
        return clean_rows(data, self.cleaned, self.names)[0][:, self.columns]

    def column(self, j):
        """The run's values of its `j`-th projected column."""
        if self._last[0] != j:
            self._last = (j, self.rows()[:, j].copy())
        return self._last[1]


class ProjectionBase:
    """Row preparation and the 3-D scatter shared by the PCA and UMAP views."""

    key = None
    axis_prefix = None
    scatter_title = None

    def __init__(self, dataset):
        self.dataset = dataset

    def _projection_input(self, features, dataset, sample_size, categorical_encoding, random_state):
        """(encoded and scaled matrix, its column names, the cleaned rows of the selected columns
        as a `_RunRows`, which reads them again when asked, the record of the rows left out).

        The rows missing a value (or holding an infinite one) in a projected column are left out
        (`clean_rows`); a mixed or date column, which is not projected, removes no row.

        Nothing is kept here: a run keeps its rows (`_keep_run`) once its projection is fitted,
        so a failed run leaves the previous run's rows for colouring its scatter.
        """
        from scipy.sparse import issparse
        from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

        types = self.dataset.all_feature_types
        features = list(features)
        idx = [feature_position(self.dataset, f) for f in features]
        categorical = [i for i in idx if types[i] == CATEGORICAL]
        numerical = [i for i in idx if types[i] == NUMERICAL]
        names = self.dataset.all_feature_names
        read = rows_reader(self.dataset, dataset)
        data = read()
        sample = sample_positions(len(data), sample_size, random_state)
        cleaned = [i for i in idx if types[i] in (CATEGORICAL, NUMERICAL)]
        subdata, record = clean_rows(data[sample], cleaned, names)
        # Every row in order is kept as no sample at all, not as the positions of every row.
        sampled = sample if len(sample) < len(data) else None
        del data
        blocks, features_out = [], []
        if categorical:
            if categorical_encoding not in _ENCODERS:
                raise ValueError("categorical_encoding must be 'ordinal' or 'onehot'; got "
                                 f"{categorical_encoding!r}.")
            encoder = OneHotEncoder(drop="first") if categorical_encoding == "onehot" else OrdinalEncoder()
            frame = pd.DataFrame(subdata[:, categorical], columns=[names[i] for i in categorical])
            encoded = encoder.fit_transform(frame)
            blocks.append(encoded.toarray() if issparse(encoded) else np.asarray(encoded))
            features_out += list(encoder.get_feature_names_out())
        if numerical:
            frame = pd.DataFrame(subdata[:, numerical].astype(np.float64),
                                 columns=[names[i] for i in numerical])
            scaler = StandardScaler()
            blocks.append(scaler.fit_transform(frame))
            features_out += list(scaler.get_feature_names_out())
        if not blocks:
            raise ValueError("Nothing to project: choose at least one numerical or categorical "
                             "feature.")
        return np.hstack(blocks), features_out, _RunRows(read, sampled, cleaned, names, idx), record

    def _keep_run(self, rows, features):
        self._run_rows = rows
        self._run_features = list(features)

    @property
    def original_data(self):
        """The rows of the last run's projected columns, as it projected them (read again)."""
        return self._run_rows.rows()

    def _scatter(self, pca_data, x_component_idx, y_component_idx, z_component_idx, feature_color,
                 sample_method, sample_size, random_state):
        names = [f"{self.axis_prefix}{i + 1}" for i in (x_component_idx, y_component_idx,
                                                         z_component_idx)]
        inputs = {"pca_data": pca_data, "x_component_idx": x_component_idx,
                  "y_component_idx": y_component_idx, "z_component_idx": z_component_idx,
                  "feature_color": feature_color, "sample_method": sample_method,
                  "sample_size": sample_size, "random_state": random_state,
                  "x_name": names[0], "y_name": names[1], "z_name": names[2]}
        pca_data = np.asarray(pca_data)
        rows = sample_positions(len(pca_data), sample_size, random_state, sample_method)
        colour = colour_type = None
        if feature_color is not None:
            if not hasattr(self, "_run_rows"):
                raise ValueError("Call run before colouring the scatter by a feature.")
            if feature_color not in self._run_features:
                raise ValueError(f"Feature '{feature_color}' was not among the features of the "
                                 f"last run: {self._run_features}.")
            colour = self._run_rows.column(self._run_features.index(feature_color))[rows]
            colour_type = self.dataset.all_feature_types[feature_position(self.dataset, feature_color)]
        fig = scatter_3d(pca_data[rows, x_component_idx], pca_data[rows, y_component_idx],
                         pca_data[rows, z_component_idx], colour, feature_color, colour_type, names,
                         self.scatter_title)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs,
                                options=fig.render())


class EDAPCA(ProjectionBase):
    axis_prefix = "PC"
    scatter_title = "PC Scatter Plot"

    def __init__(self, dataset):
        super().__init__(dataset)
        self.key = "data_eda_pca"

    def run(self, features=None, n_components=None, dataset="main", sample_size=None,
            categorical_encoding="ordinal", random_state=0):
        """Principal component scores of the chosen features (all: None), with a loadings chart.

        Categorical features are encoded ("ordinal" or "onehot"), numerical ones standardised.
        A row missing a value in a projected column is left out; ``value`` says how many rows
        were used and left out, and the gaps of each column. A mixed or date column is not
        projected and removes no row.
        """
        from sklearn.decomposition import PCA

        inputs = call_inputs()
        features = self.dataset.all_feature_names if features is None else features
        n_components = len(features) if n_components is None else n_components
        matrix, features_out, rows, record = self._projection_input(features, dataset, sample_size,
                                                                    categorical_encoding, random_state)
        pca = PCA(n_components=min(n_components, matrix.shape[1]), random_state=random_state)
        scores = pca.fit_transform(matrix)
        k = pca.n_components_
        table = pd.DataFrame(scores, columns=[f"PC{i + 1}" for i in range(k)])
        options = self._visualize_pca_loadings(components=pca.components_,
                                               feature_names=features_out, n_components=k,
                                               explained_variance=pca.explained_variance_ratio_)
        self._keep_run(rows, features)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                value=record, options=options)

    def visualize_pca_scatter(self, pca_data, x_component_idx=0, y_component_idx=1,
                              z_component_idx=2, feature_color=None, sample_method="random",
                              sample_size=1000, random_state=0):
        """3-D scatter of three columns of component scores, coloured by a feature of the run."""
        return self._scatter(pca_data, x_component_idx, y_component_idx, z_component_idx,
                             feature_color, sample_method, sample_size, random_state)

    @staticmethod
    def _visualize_pca_loadings(components, feature_names, n_components, explained_variance):
        # The charting package loads with the first chart drawn, not with the module.
        import lumeplot

        names = [f"PC{i + 1}" for i in range(n_components)]
        heat = lumeplot.heatmap(components, col_names=list(feature_names), row_names=names)
        heat.set_title("PCA Loadings")
        heat.set_tooltip(precision=4)
        bars = lumeplot.barplot(x=names, y=explained_variance)
        bars.set_xaxis(axis_name="Components")
        bars.set_yaxis(axis_name="Explained Variance (%)")
        bars.set_tooltip(precision=4)
        fig = lumeplot.SubPlots([bars, heat], subplots_grid=[10, 10],
                                subplots_position=[[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
        fig.set_title("PCA Loadings")
        fig.set_toolbox(tool_list=["saveAsImage"])
        fig.set_visualmap(calculable=True)
        return fig.render()
