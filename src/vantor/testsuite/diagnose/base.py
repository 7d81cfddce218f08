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
from vantor.testsuite.utils.facade import REQUIRED, StateBoundFacade, runs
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

    diagnose_accuracy_table = runs("diagnose_accuracy_table", AccuracyTable, train_dataset="train",
                                   test_dataset="test", metric=None)
    diagnose_residual_analysis = runs("diagnose_residual_analysis", ResidualAnalysis, features=None,
                                      use_prediction=False, dataset="test", sample_size=2000, random_state=0)

    @vt_lru_cache(maxsize=None)

    def diagnose_residual_interpret(self, dataset="test", n_estimators=100, max_depth=2, **xgb_kwargs):
        return self._diagnose(ResidualInterpret, dataset=dataset, n_estimators=n_estimators, max_depth=max_depth,
                              **xgb_kwargs)

    diagnose_slicing_accuracy = runs("diagnose_slicing_accuracy", SlicingAccuracy, features=None, dataset="test",
                                     metric=None, method="uniform", bins=10, n_estimators=1000, threshold=None)
    diagnose_slicing_overfit = runs("diagnose_slicing_overfit", SlicingOverfit, features=None, train_dataset="train",
                                    test_dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000,
                                    threshold=None)
    diagnose_slicing_reliability = runs("diagnose_slicing_reliability", SlicingReliability, features=None,
                                        train_dataset="test", test_dataset="test", test_size=0.5, method="uniform",
                                        bins=10, n_estimators=1000, threshold=None, metric="width", alpha=0.1,
                                        max_depth=5, random_state=0)
    diagnose_slicing_robustness = runs("diagnose_slicing_robustness", SlicingRobustness, features=None,
                                       dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000,
                                       threshold=None, n_repeats=10, perturb_features=None, perturb_method="normal",
                                       noise_levels=0.1, random_state=0)
    diagnose_slicing_fairness = runs("diagnose_slicing_fairness", SlicingFairness, group_config=REQUIRED,
                                     features=None, favorable_label=1, dataset="test", metric=None, method="uniform",
                                     bins=10, n_estimators=1000, threshold=None)
    diagnose_robustness = runs("diagnose_robustness", RobustnessTest, dataset="test", threshold=0.1, metric=None,
                               n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1,
                               random_state=0)
    diagnose_reliability = runs("diagnose_reliability", ReliabilityTest, train_dataset="test", test_dataset="test",
                                test_size=0.5, alpha=0.1, max_depth=5, width_threshold=0.1, random_state=0)
    diagnose_resilience = runs("diagnose_resilience", ResilienceTest, dataset="test", method="worst-sample",
                               metric=None, alphas=None, n_clusters=10, random_state=0)
    diagnose_residual_cluster = runs("diagnose_residual_cluster", ResidualClusterTest, dataset="test",
                                     response_type="abs_residual", metric=None, n_clusters=10, cluster_method="ltc",
                                     kmedoids_method="pam", sample_size=2000, n_estimators=100, max_depth=5,
                                     random_state=0, n_repeats=10, perturb_features=None, perturb_method="normal",
                                     noise_level=0.1, alpha=0.1)
    diagnose_fairness = runs("diagnose_fairness", FairnessTest, group_config=REQUIRED, favorable_label=1,
                             dataset="test", metric=None, threshold=None)

    @vt_lru_cache(maxsize=None)

    def diagnose_mitigate_unfair_thresholding(self, group_config, favorable_label=1, dataset="test", metric=None,
                                              performance_metric=None, proba_cutoff=None):
        # None stands for the test's own default grid of 20 cut-offs.
        return self._diagnose(MitigateUnFairThresholding, group_config=group_config, favorable_label=favorable_label,
                              dataset=dataset, metric=metric, performance_metric=performance_metric,
                              proba_cutoff=20 if proba_cutoff is None else proba_cutoff)

    diagnose_mitigate_unfair_binning = runs("diagnose_mitigate_unfair_binning", MitigateUnFairBinning,
                                            group_config=REQUIRED, favorable_label=1, dataset="test", metric=None,
                                            performance_metric=None, binning_features=None, binning_method="uniform",
                                            bins=10)
    diagnose_weakness_region = runs("diagnose_weakness_region", WeaknessRegion, train_dataset="train",
                                    test_dataset="test", metric=None, geometry_method="arf", bins=10,
                                    weak_fraction=0.2, top_n_features=10, min_count=20, geometry_n_estimators=120,
                                    geometry_max_depth=12, geometry_min_samples_leaf=20, geometry_num_trees=30,
                                    geometry_max_iters=10, mi_n_estimators=200, mi_max_depth=0,
                                    mi_min_samples_leaf=10, mi_n_splits=5, random_state=0)
