"""The exploratory analyses of one data set, a new analysis object per call."""

from .eda1d import EDA1D
from .eda2d import EDA2D
from .eda3d import EDA3D
from .eda_correlation import EDACorrelation
from .eda_pca import EDAPCA
from .eda_umap import EDAUMAP
from .summary import DataSummary


class DataExplorer:
    def __init__(self, dataset):
        self._dataset = dataset

    def summary(self, dataset="main"):
        return DataSummary(self._dataset).run(dataset=dataset)

    def eda_1d(self, feature, dataset="main", plot_type="density", bins=10, sample_size=None,
               random_state=0):
        return EDA1D(self._dataset).run(feature=feature, dataset=dataset, plot_type=plot_type,
                                        bins=bins, sample_size=sample_size,
                                        random_state=random_state)

    def eda_2d(self, feature_x, feature_y, feature_color=None, dataset="main", sample_size=None,
               smoother_order=None, random_state=0):
        return EDA2D(self._dataset).run(feature_x=feature_x, feature_y=feature_y,
                                        feature_color=feature_color, dataset=dataset,
                                        sample_size=sample_size, smoother_order=smoother_order,
                                        random_state=random_state)

    def eda_3d(self, feature_x, feature_y, feature_z, feature_color=None, dataset="main",
               sample_size=1000, random_state=0):
        return EDA3D(self._dataset).run(feature_x=feature_x, feature_y=feature_y,
                                        feature_z=feature_z, feature_color=feature_color,
                                        dataset=dataset, sample_size=sample_size,
                                        random_state=random_state)

    def eda_correlation(self, features=None, dataset="main", method="pearson", sample_size=None,
                        random_state=0):
        return EDACorrelation(self._dataset).run(features=features, dataset=dataset, method=method,
                                                 sample_size=sample_size, random_state=random_state)

    def eda_pca(self, features=None, n_components=None, dataset="main", sample_size=None,
                categorical_encoding="ordinal", random_state=0):
        return EDAPCA(self._dataset).run(features=features, n_components=n_components,
                                         dataset=dataset, sample_size=sample_size,
                                         categorical_encoding=categorical_encoding,
                                         random_state=random_state)

    def eda_umap(self, features=None, n_neighbors=15, n_components=2, metric="euclidean",
                 dataset="main", sample_size=None, categorical_encoding="ordinal", random_state=0):
        return EDAUMAP(self._dataset).run(features=features, n_neighbors=n_neighbors,
                                          n_components=n_components, metric=metric,
                                          dataset=dataset, sample_size=sample_size,
                                          categorical_encoding=categorical_encoding,
                                          random_state=random_state)


for _name, _cls in (("summary", DataSummary), ("eda_1d", EDA1D), ("eda_2d", EDA2D),
                    ("eda_3d", EDA3D), ("eda_correlation", EDACorrelation), ("eda_pca", EDAPCA),
                    ("eda_umap", EDAUMAP)):
    getattr(DataExplorer, _name).__doc__ = _cls.run.__doc__
