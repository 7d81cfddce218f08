"""The comparison facade: one entry for every comparison of a data set's models, memoised per instance."""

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
from vantor.testsuite.utils.facade import REQUIRED, StateBoundFacade, runs


# The operations carry no help text of their own: the test suite shows that of the comparison's
# `run`. Every argument takes part in a memo key, so it must be hashable (tuples, not lists);
# `compare_fairness` alone keeps nothing and takes any group configuration.
class Comparer(StateBoundFacade):
    compare_accuracy_table = runs("compare_accuracy_table", CompareAccuracyTable, train_dataset="train",
                                  test_dataset="test", metric=None)
    compare_slicing_accuracy = runs("compare_slicing_accuracy", CompareSlicingAccuracy, features=REQUIRED,
                                    dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000,
                                    threshold=None)
    compare_slicing_overfit = runs("compare_slicing_overfit", CompareSlicingOverfit, features=REQUIRED,
                                   train_dataset="train", test_dataset="test", metric=None, method="uniform", bins=10,
                                   n_estimators=1000, threshold=None)
    compare_slicing_reliability = runs("compare_slicing_reliability", CompareSlicingReliability, features=REQUIRED,
                                       train_dataset="test", test_dataset="test", test_size=0.5, method="uniform",
                                       bins=10, n_estimators=1000, threshold=None, metric="width", alpha=0.1,
                                       max_depth=5, random_state=0)
    compare_slicing_robustness = runs("compare_slicing_robustness", CompareSlicingRobustness, features=REQUIRED,
                                      dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000,
                                      threshold=None, n_repeats=10, perturb_features=None, perturb_method="normal",
                                      noise_levels=0.1, random_state=0)
    compare_robustness = runs("compare_robustness", CompareRobustness, dataset="test", metric=None, n_repeats=10,
                              perturb_features=None, perturb_method="normal", noise_levels=0.1, random_state=0)
    compare_reliability = runs("compare_reliability", CompareReliability, train_dataset="test", test_dataset="test",
                               test_size=0.5, alpha=0.1, max_depth=5, random_state=0)
    compare_resilience = runs("compare_resilience", CompareResilience, dataset="test", method="worst-sample",
                              metric=None, alphas=None, n_clusters=10, random_state=0)
    compare_residual_cluster = runs("compare_residual_cluster", CompareResidualCluster, dataset="test",
                                    response_type="abs_residual", metric=None, n_clusters=10, cluster_method="ltc",
                                    kmedoids_method="pam", sample_size=2000, n_estimators=100, max_depth=5,
                                    random_state=0, n_repeats=10, perturb_features=None, perturb_method="normal",
                                    noise_level=0.1, alpha=0.1)
    compare_fairness = runs("compare_fairness", CompareFairness, memo=False, group_config=REQUIRED, favorable_label=1,
                            dataset="test", metric=None, threshold=None)
    compare_slicing_fairness = runs("compare_slicing_fairness", CompareSlicingFairness, group_config=REQUIRED,
                                    features=REQUIRED, favorable_label=1, dataset="test", metric=None,
                                    method="uniform", bins=10, n_estimators=1000, threshold=None)
