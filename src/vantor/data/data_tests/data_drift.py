"""Column-by-column distribution distance between two samples of a data set."""

import numpy as np
import pandas as pd

from vantor.testsuite.utils.distance_utils import get_data_distance
from vantor.utils.results import ValidationResult


def _sample(dataset, split, sample_idx):
    """The split's feature rows with the target as the last column, at ``sample_idx`` if given."""
    x, y, _ = dataset.get_X_y_data(dataset=split)
    sample = np.column_stack([x, y])
    if sample_idx is None:
        return sample
    return sample[np.asarray(list(sample_idx), dtype=int)]


class DataDriftTest:
    """How far the distribution of each column of one sample lies from that of another."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_drift"

    def run(
        self,
        dataset1="train",
        dataset2="test",
        sample_idx1=None,
        sample_idx2=None,
        name1=None,
        name2=None,
        distance_metric="PSI",
        psi_method="uniform",
        psi_bins=10,
    ):
        """Compare two samples of the data set column by column, the target included.

        Parameters
        ----------
        dataset1, dataset2 : str, default "train" and "test"
            The splits of the two samples: "main", "train", "test" or an extra split.
        sample_idx1, sample_idx2 : sequence of int or None
            Row positions within the split's rows (those `get_X_y_data` returns); None takes all.
        name1, name2 : str or None
            Labels of the samples in the charts; None stands for the split's name. The two
            labels must differ.
        distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
            Population stability index, first Wasserstein distance or Kolmogorov-Smirnov
            statistic.
        psi_method : {"uniform", "quantile"}, default "uniform"
            Bucket placement of the PSI.
        psi_bins : int, default 10
            Number of PSI buckets.

        Returns
        -------
        ValidationResult
            Key "data_drift"; ``value["Distance_Scores"]`` maps each column to its score, highest
            first, as does the table; the charts are "summary" and ("density", <column>).
        """
        inputs = {
            "dataset1": dataset1,
            "dataset2": dataset2,
            "sample_idx1": sample_idx1,
            "sample_idx2": sample_idx2,
            "name1": name1,
            "name2": name2,
            "distance_metric": distance_metric,
            "psi_method": psi_method,
            "psi_bins": psi_bins,
        }
        label1 = dataset1 if name1 is None else name1
        label2 = dataset2 if name2 is None else name2
        if label1 == label2:
            raise ValueError("name1 and name2 should be different.")
        first = _sample(self.dataset, dataset1, sample_idx1)
        second = _sample(self.dataset, dataset2, sample_idx2)
        scores, charts = get_data_distance(
            X=first,
            Y=second,
            x_name=label1,
            y_name=label2,
            feature_names=self.dataset.feature_names + [self.dataset.target_feature_name],
            feature_types=self.dataset.feature_types + [self.dataset.target_feature_type],
            distance_metric=distance_metric,
            psi_method=psi_method,
            psi_bins=psi_bins,
        )
        value = {"Distance_Scores": scores}
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            value=value,
            table=pd.DataFrame(value),
            options=charts,
            inputs=inputs,
        )
