"""The comparison facade: one entry for every comparison of a data set's models, memoised per instance."""

from __future__ import annotations

from typing import TYPE_CHECKING

from vantor.testsuite.compare.accuracy import CompareAccuracyTable
from vantor.testsuite.compare.fairness import CompareFairness
from vantor.testsuite.compare.reliability import CompareReliability
from vantor.testsuite.compare.residual_cluster import CompareResidualCluster
from vantor.testsuite.compare.resilience import CompareResilience
from vantor.testsuite.compare.robustness import CompareRobustness
from vantor.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from vantor.testsuite.compare.slicing_fairness import CompareSlicingFairness
from vantor.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from vantor.testsuite.compare.slicing_reliability import CompareSlicingReliability
from vantor.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from vantor.testsuite.utils.facade import StateBoundFacade
from vantor.utils.helper import vt_lru_cache

if TYPE_CHECKING:
    from vantor.data.local_dataset import LocalDataSet


# The operations carry no help text of their own: the test suite shows that of the comparison's
# `run`. Every argument takes part in a memo key, so it must be hashable (tuples, not lists);
# `compare_fairness` alone keeps nothing and takes any group configuration.
class Comparer(StateBoundFacade):
    def __init__(self, dataset: LocalDataSet, model: list):
        super().__init__(dataset, model)
        self.__dataset = dataset
        self.__model = model

    def _compare(self, comparison_class, **params):
        return comparison_class(dataset=self.__dataset, model=self.__model).run(**params)

    @vt_lru_cache(maxsize=None)
    def compare_accuracy_table(self, train_dataset: str = "train", test_dataset: str = "test",
                               metric: str | tuple = None):
        return self._compare(CompareAccuracyTable, train_dataset=train_dataset, test_dataset=test_dataset,
                             metric=metric)

    @vt_lru_cache(maxsize=None)
    def compare_slicing_accuracy(self, features: str, dataset: str = "test", metric: str = None,
                                 method: str = "uniform", bins: int | dict = 10, n_estimators: int = 1000,
                                 threshold: float | int = None):
        return self._compare(CompareSlicingAccuracy, features=features, dataset=dataset, metric=metric,
                             method=method, bins=bins, n_estimators=n_estimators, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def compare_slicing_overfit(self, features: str, train_dataset: str = "train", test_dataset: str = "test",
                                metric: str = None, method: str = "uniform", bins: int | dict = 10,
                                n_estimators: int = 1000, threshold: float | int = None):
        return self._compare(CompareSlicingOverfit, features=features, train_dataset=train_dataset,
                             test_dataset=test_dataset, metric=metric, method=method, bins=bins,
                             n_estimators=n_estimators, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def compare_slicing_reliability(self, features: str, train_dataset: str = "test", test_dataset: str = "test",
                                    test_size: float = 0.5, method: str = "uniform", bins: int | dict = 10,
                                    n_estimators: int = 1000, threshold: float | int = None, metric: str = "width",
                                    alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        return self._compare(CompareSlicingReliability, features=features, train_dataset=train_dataset,
                             test_dataset=test_dataset, test_size=test_size, method=method, bins=bins,
                             n_estimators=n_estimators, threshold=threshold, metric=metric, alpha=alpha,
                             max_depth=max_depth, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def compare_slicing_robustness(self, features: str, dataset: str = "test", metric: str = None,
                                   method: str = "uniform", bins: int | dict = 10, n_estimators: int = 1000,
                                   threshold: float | int = None, n_repeats: int = 10,
                                   perturb_features: str | tuple = None, perturb_method: str = "normal",
                                   noise_levels: float | int = 0.1, random_state: int = 0):
        return self._compare(CompareSlicingRobustness, features=features, dataset=dataset, metric=metric,
                             method=method, bins=bins, n_estimators=n_estimators, threshold=threshold,
                             n_repeats=n_repeats, perturb_features=perturb_features, perturb_method=perturb_method,
                             noise_levels=noise_levels, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def compare_robustness(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
                           perturb_features: str | tuple = None, perturb_method: str = "normal",
                           noise_levels: float | int | tuple = 0.1, random_state: int = 0):
        return self._compare(CompareRobustness, dataset=dataset, metric=metric, n_repeats=n_repeats,
                             perturb_features=perturb_features, perturb_method=perturb_method,
                             noise_levels=noise_levels, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def compare_reliability(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
                            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        return self._compare(CompareReliability, train_dataset=train_dataset, test_dataset=test_dataset,
                             test_size=test_size, alpha=alpha, max_depth=max_depth, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def compare_resilience(self, dataset: str = "test", method: str = "worst-sample", metric: str = None,
                           alphas: tuple = None, n_clusters: int = 10, random_state: int = 0):
        return self._compare(CompareResilience, dataset=dataset, method=method, metric=metric, alphas=alphas,
                             n_clusters=n_clusters, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def compare_residual_cluster(self, dataset: str = "test", response_type: str = "abs_residual", metric: str = None,
                                 n_clusters: int = 10, cluster_method: str = "ltc", kmedoids_method: str = "pam",
                                 sample_size: int = 2000, n_estimators: int = 100, max_depth: int = 5,
                                 random_state: int = 0, n_repeats: int = 10, perturb_features: str | tuple = None,
                                 perturb_method: str = "normal", noise_level: float | int = 0.1, alpha: float = 0.1):
        return self._compare(CompareResidualCluster, dataset=dataset, response_type=response_type, metric=metric,
                             n_clusters=n_clusters, cluster_method=cluster_method, kmedoids_method=kmedoids_method,
                             sample_size=sample_size, n_estimators=n_estimators, max_depth=max_depth,
                             random_state=random_state, n_repeats=n_repeats, perturb_features=perturb_features,
                             perturb_method=perturb_method, noise_level=noise_level, alpha=alpha)

    def compare_fairness(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
                         threshold: float | int = None):
        return self._compare(CompareFairness, group_config=group_config, favorable_label=favorable_label,
                             dataset=dataset, metric=metric, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def compare_slicing_fairness(self, group_config, features: str, favorable_label: int = 1, dataset: str = "test",
                                 metric: str = None, method: str = "uniform", bins: int | dict = 10,
                                 n_estimators: int = 1000, threshold: float | int = None):
        return self._compare(CompareSlicingFairness, group_config=group_config, features=features,
                             favorable_label=favorable_label, dataset=dataset, metric=metric, method=method,
                             bins=bins, n_estimators=n_estimators, threshold=threshold)
