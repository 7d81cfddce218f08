"""UMAP embedding of chosen features, and a 3-D scatter of the embedding."""

import inspect

import pandas as pd

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

from .eda_pca import ProjectionBase


def _legacy_layout(umap_class):
    """The setting that keeps the layout of umap-learn 0.5 on the releases that offer another
    (0.6 warns that its default will change to the new one): the embedding stays as it was."""
    takes = "compatibility_layout" in inspect.signature(umap_class).parameters
    return {"compatibility_layout": True} if takes else {}


class EDAUMAP(ProjectionBase):
    axis_prefix = "C"
    scatter_title = "Component Scatter Plot"

    def __init__(self, dataset):
        super().__init__(dataset)
        self.key = "data_eda_umap"

    def run(self, features=None, n_neighbors=15, n_components=3, metric="euclidean",
            dataset="main", sample_size=None, categorical_encoding="ordinal", random_state=0):
        """UMAP embedding of the chosen features (all: None) as a table of D1, D2, ...

        The rows are prepared as for PCA; UMAP itself is not seeded, so two runs on the same
        rows may differ; ``value`` says which rows were left out, as for PCA. Needs umap-learn
        (``pip install "vantor[extras]"``).
        """
        inputs = call_inputs()
        features = self.dataset.all_feature_names if features is None else features
        n_components = len(features) if n_components is None else n_components
        matrix, _, rows, record = self._projection_input(features, dataset, sample_size, categorical_encoding,
                                                         random_state)
        try:
            from umap import UMAP
        except ImportError as error:
            raise ImportError('eda_umap needs umap-learn: pip install "vantor[extras]"') from error
        embedding = UMAP(n_components=min(n_components, matrix.shape[1]), n_neighbors=n_neighbors,
                         metric=metric, n_jobs=1, **_legacy_layout(UMAP)).fit_transform(matrix)
        self._keep_run(rows, features)
        table = pd.DataFrame(embedding, columns=[f"D{i + 1}" for i in range(embedding.shape[1])])
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table, value=record)

    def visualize_umap_scatter(self, pca_data, x_component_idx=0, y_component_idx=1,
                               z_component_idx=2, feature_color=None, sample_method="random",
                               sample_size=1000, random_state=0):
        """3-D scatter of three embedding columns, coloured by a feature of the last run."""
        return self._scatter(pca_data, x_component_idx, y_component_idx, z_component_idx,
                             feature_color, sample_method, sample_size, random_state)
