"""One entry for every single-model diagnostic test of a data set and a model, memoised per instance."""

from vantor.testsuite.diagnose.accuracy import AccuracyTable
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.mitigate_unfair_binning import MitigateUnFairBinning
from vantor.testsuite.diagnose.mitigate_unfair_thresholding import MitigateUnFairThresholding
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.residual import ResidualAnalysis
from vantor.testsuite.diagnose.residual_cluster import ResidualClusterTest
from vantor.testsuite.diagnose.residual_interpret import ResidualInterpret
from vantor.testsuite.diagnose.resilience import ResilienceTest
from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from vantor.testsuite.diagnose.slicing_fairness import SlicingFairness
from vantor.testsuite.diagnose.slicing_overfit import SlicingOverfit
from vantor.testsuite.diagnose.slicing_reliability import SlicingReliability
from vantor.testsuite.diagnose.slicing_robustness import SlicingRobustness
from vantor.testsuite.diagnose.weakness_region import WeaknessRegion
from vantor.testsuite.utils.facade import StateBoundFacade
from vantor.utils.helper import vt_lru_cache


class Diagnoser(StateBoundFacade):
    # Every argument is part of the memo key and must be hashable: tuples, not lists, and
    # mappings only in the hashable form of `hash_list_dict`.

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.__dataset = dataset
        self.__model = model

    def _diagnose(self, test_class, **params):
        return test_class(dataset=self.__dataset, model=self.__model).run(**params)

    @vt_lru_cache(maxsize=None)
    def diagnose_accuracy_table(self, train_dataset="train", test_dataset="test", metric=None):
        return self._diagnose(AccuracyTable, train_dataset=train_dataset, test_dataset=test_dataset, metric=metric)

    @vt_lru_cache(maxsize=None)
    def diagnose_residual_analysis(self, features=None, use_prediction=False, dataset="test", sample_size=2000,
                                   random_state=0):
        return self._diagnose(ResidualAnalysis, features=features, use_prediction=use_prediction, dataset=dataset,
                              sample_size=sample_size, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def diagnose_residual_interpret(self, dataset="test", n_estimators=100, max_depth=2, **xgb_kwargs):
        return self._diagnose(ResidualInterpret, dataset=dataset, n_estimators=n_estimators, max_depth=max_depth,
                              **xgb_kwargs)

    @vt_lru_cache(maxsize=None)
    def diagnose_slicing_accuracy(self, features=None, dataset="test", metric=None, method="uniform", bins=10,
                                  n_estimators=1000, threshold=None):
        return self._diagnose(SlicingAccuracy, features=features, dataset=dataset, metric=metric, method=method,
                              bins=bins, n_estimators=n_estimators, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def diagnose_slicing_overfit(self, features=None, train_dataset="train", test_dataset="test", metric=None,
                                 method="uniform", bins=10, n_estimators=1000, threshold=None):
        return self._diagnose(SlicingOverfit, features=features, train_dataset=train_dataset,
                              test_dataset=test_dataset, metric=metric, method=method, bins=bins,
                              n_estimators=n_estimators, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def diagnose_slicing_reliability(self, features=None, train_dataset="test", test_dataset="test", test_size=0.5,
                                     method="uniform", bins=10, n_estimators=1000, threshold=None, metric="width",
                                     alpha=0.1, max_depth=5, random_state=0):
        return self._diagnose(SlicingReliability, features=features, train_dataset=train_dataset,
                              test_dataset=test_dataset, test_size=test_size, method=method, bins=bins,
                              n_estimators=n_estimators, threshold=threshold, metric=metric, alpha=alpha,
                              max_depth=max_depth, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def diagnose_slicing_robustness(self, features=None, dataset="test", metric=None, method="uniform", bins=10,
                                    n_estimators=1000, threshold=None, n_repeats=10, perturb_features=None,
                                    perturb_method="normal", noise_levels=0.1, random_state=0):
        return self._diagnose(SlicingRobustness, features=features, dataset=dataset, metric=metric, method=method,
                              bins=bins, n_estimators=n_estimators, threshold=threshold, n_repeats=n_repeats,
                              perturb_features=perturb_features, perturb_method=perturb_method,
                              noise_levels=noise_levels, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def diagnose_slicing_fairness(self, group_config, features=None, favorable_label=1, dataset="test", metric=None,
                                  method="uniform", bins=10, n_estimators=1000, threshold=None):
        return self._diagnose(SlicingFairness, group_config=group_config, features=features,
                              favorable_label=favorable_label, dataset=dataset, metric=metric, method=method,
                              bins=bins, n_estimators=n_estimators, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def diagnose_robustness(self, dataset="test", threshold=0.1, metric=None, n_repeats=10, perturb_features=None,
                            perturb_method="normal", noise_levels=0.1, random_state=0):
        return self._diagnose(RobustnessTest, dataset=dataset, threshold=threshold, metric=metric,
                              n_repeats=n_repeats, perturb_features=perturb_features, perturb_method=perturb_method,
                              noise_levels=noise_levels, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def diagnose_reliability(self, train_dataset="test", test_dataset="test", test_size=0.5, alpha=0.1, max_depth=5,
                             width_threshold=0.1, random_state=0):
        return self._diagnose(ReliabilityTest, train_dataset=train_dataset, test_dataset=test_dataset,
                              test_size=test_size, alpha=alpha, max_depth=max_depth, width_threshold=width_threshold,
                              random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def diagnose_resilience(self, dataset="test", method="worst-sample", metric=None, alphas=None, n_clusters=10,
                            random_state=0):
        return self._diagnose(ResilienceTest, dataset=dataset, method=method, metric=metric, alphas=alphas,
                              n_clusters=n_clusters, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def diagnose_residual_cluster(self, dataset="test", response_type="abs_residual", metric=None, n_clusters=10,
                                  cluster_method="ltc", kmedoids_method="pam", sample_size=2000, n_estimators=100,
                                  max_depth=5, random_state=0, n_repeats=10, perturb_features=None,
                                  perturb_method="normal", noise_level=0.1, alpha=0.1):
        return self._diagnose(ResidualClusterTest, dataset=dataset, response_type=response_type, metric=metric,
                              n_clusters=n_clusters, cluster_method=cluster_method, kmedoids_method=kmedoids_method,
                              sample_size=sample_size, n_estimators=n_estimators, max_depth=max_depth,
                              random_state=random_state, n_repeats=n_repeats, perturb_features=perturb_features,
                              perturb_method=perturb_method, noise_level=noise_level, alpha=alpha)

    @vt_lru_cache(maxsize=None)
    def diagnose_fairness(self, group_config, favorable_label=1, dataset="test", metric=None, threshold=None):
        return self._diagnose(FairnessTest, group_config=group_config, favorable_label=favorable_label,
                              dataset=dataset, metric=metric, threshold=threshold)

    @vt_lru_cache(maxsize=None)
    def diagnose_mitigate_unfair_thresholding(self, group_config, favorable_label=1, dataset="test", metric=None,
                                              performance_metric=None, proba_cutoff=None):
        # None stands for the test's own default grid of 20 cut-offs.
        return self._diagnose(MitigateUnFairThresholding, group_config=group_config, favorable_label=favorable_label,
                              dataset=dataset, metric=metric, performance_metric=performance_metric,
                              proba_cutoff=20 if proba_cutoff is None else proba_cutoff)

    @vt_lru_cache(maxsize=None)
    def diagnose_mitigate_unfair_binning(self, group_config, favorable_label=1, dataset="test", metric=None,
                                         performance_metric=None, binning_features=None, binning_method="uniform",
                                         bins=10):
        return self._diagnose(MitigateUnFairBinning, group_config=group_config, favorable_label=favorable_label,
                              dataset=dataset, metric=metric, performance_metric=performance_metric,
                              binning_features=binning_features, binning_method=binning_method, bins=bins)

    @vt_lru_cache(maxsize=None)
    def diagnose_weakness_region(self, train_dataset="train", test_dataset="test", metric=None, geometry_method="arf",
                                 bins=10, weak_fraction=0.2, top_n_features=10, min_count=20,
                                 geometry_n_estimators=120, geometry_max_depth=12, geometry_min_samples_leaf=20,
                                 geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200, mi_max_depth=0,
                                 mi_min_samples_leaf=10, mi_n_splits=5, random_state=0):
        return self._diagnose(WeaknessRegion, train_dataset=train_dataset, test_dataset=test_dataset, metric=metric,
                              geometry_method=geometry_method, bins=bins, weak_fraction=weak_fraction,
                              top_n_features=top_n_features, min_count=min_count,
                              geometry_n_estimators=geometry_n_estimators, geometry_max_depth=geometry_max_depth,
                              geometry_min_samples_leaf=geometry_min_samples_leaf,
                              geometry_num_trees=geometry_num_trees, geometry_max_iters=geometry_max_iters,
                              mi_n_estimators=mi_n_estimators, mi_max_depth=mi_max_depth,
                              mi_min_samples_leaf=mi_min_samples_leaf, mi_n_splits=mi_n_splits,
                              random_state=random_state)
