"""One entry for every model explanation of a data set and a model, memoised per instance."""

from vantor.testsuite.explain.ale import ALEExplainer
from vantor.testsuite.explain.hstatistic import HStatistics
from vantor.testsuite.explain.lime import LIMEExplainer
from vantor.testsuite.explain.pdp import PDPExplainer
from vantor.testsuite.explain.pfi import PFIExplainer
from vantor.testsuite.explain.shap import SHAPExplainer
from vantor.testsuite.utils.facade import StateBoundFacade
from vantor.utils.helper import vt_lru_cache


class Explainer(StateBoundFacade):
    """Runs each explainer for the stored data set and model and keeps its result.

    Every argument is part of the memo key and must be hashable: pass tuples, not lists.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.__dataset = dataset
        self.__model = model

    def _explain(self, explainer_class, **params):
        return explainer_class(self.__dataset, self.__model).run(**params)

    @vt_lru_cache(maxsize=None)
    def explain_pfi(self, dataset="test", sample_size=5000, n_repeats=10, random_state=0):
        return self._explain(PFIExplainer, dataset=dataset, sample_size=sample_size, n_repeats=n_repeats,
                             random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def explain_hstatistic(self, features=None, dataset="test", sample_size=5000, percentiles=(0, 1),
                           grid_resolution=10, response_method="auto", random_state=0):
        return self._explain(HStatistics, features=features, dataset=dataset, sample_size=sample_size,
                             percentiles=percentiles, grid_resolution=grid_resolution,
                             response_method=response_method, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def explain_pdp(self, features=None, dataset="test", sample_size=5000, percentiles=(0, 1), grid_resolution=20,
                    response_method="auto", random_state=0):
        return self._explain(PDPExplainer, features=features, dataset=dataset, sample_size=sample_size,
                             percentiles=percentiles, grid_resolution=grid_resolution,
                             response_method=response_method, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def explain_ale(self, features=None, dataset="test", sample_size=5000, grid_resolution=20,
                    response_method="auto", random_state=0):
        return self._explain(ALEExplainer, features=features, dataset=dataset, sample_size=sample_size,
                             grid_resolution=grid_resolution, response_method=response_method,
                             random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def explain_lime(self, dataset="test", sample_index=0, centered=True, random_state=0):
        return self._explain(LIMEExplainer, dataset=dataset, sample_index=sample_index, centered=centered,
                             random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def explain_shap(self, dataset="test", sample_index=0, baseline_dataset="train", baseline_sample_index=None,
                     baseline_sample_size=500, random_state=0):
        return self._explain(SHAPExplainer, dataset=dataset, sample_index=sample_index,
                             baseline_dataset=baseline_dataset, baseline_sample_index=baseline_sample_index,
                             baseline_sample_size=baseline_sample_size, random_state=random_state)
