"""One entry for every model explanation of a data set and a model, memoised per instance."""

from vantor.testsuite.explain.ale import ALEExplainer
from vantor.testsuite.explain.hstatistic import HStatistics
from vantor.testsuite.explain.lime import LIMEExplainer
from vantor.testsuite.explain.pdp import PDPExplainer
from vantor.testsuite.explain.pfi import PFIExplainer
from vantor.testsuite.explain.shap import SHAPExplainer
from vantor.testsuite.utils.facade import StateBoundFacade, runs


class Explainer(StateBoundFacade):
    """Runs each explainer for the stored data set and model and keeps its result.

    Every argument is part of the memo key and must be hashable: pass tuples, not lists.
    """

    explain_pfi = runs("explain_pfi", PFIExplainer, dataset="test", sample_size=5000, n_repeats=10, random_state=0)
    explain_hstatistic = runs("explain_hstatistic", HStatistics, features=None, dataset="test", sample_size=5000,
                              percentiles=(0, 1), grid_resolution=10, response_method="auto", random_state=0)
    explain_pdp = runs("explain_pdp", PDPExplainer, features=None, dataset="test", sample_size=5000,
                       percentiles=(0, 1), grid_resolution=20, response_method="auto", random_state=0)
    explain_ale = runs("explain_ale", ALEExplainer, features=None, dataset="test", sample_size=5000,
                       grid_resolution=20, response_method="auto", random_state=0)
    explain_lime = runs("explain_lime", LIMEExplainer, dataset="test", sample_index=0, centered=True, random_state=0)
    explain_shap = runs("explain_shap", SHAPExplainer, dataset="test", sample_index=0, baseline_dataset="train",
                        baseline_sample_index=None, baseline_sample_size=500, random_state=0)
