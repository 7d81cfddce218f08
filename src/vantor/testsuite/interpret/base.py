"""The interpretation dispatcher: asks a model once for its interpreter object and forwards to it."""

from __future__ import annotations

from typing import TYPE_CHECKING

from vantor.exceptions import ModelNotSupported
from vantor.testsuite.utils.facade import StateBoundFacade
from vantor.utils.helper import vt_lru_cache

if TYPE_CHECKING:
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.base import ModelBase

_NOT_SUPPORTED = "Model does not support this function"
# The interpreter object's method behind each operation of the dispatcher.
_OPERATIONS = {
    "get_main_effects": "get_main_effects", "get_interactions": "get_interactions",
    "run_effects": "interpret_effects", "run_ei": "interpret_ei", "run_local_ei": "interpret_local_ei",
    "run_fi": "interpret_fi", "run_local_fi": "interpret_local_fi", "run_local_linear_fi": "interpret_local_linear_fi",
    "run_coef": "interpret_coef", "run_global_tree": "interpret_global_tree", "run_local_tree": "interpret_local_tree",
    "run_llm_summary": "interpret_llm_summary", "run_llm_pc": "interpret_llm_pc",
    "run_llm_profile": "interpret_llm_profile", "run_llm_violin": "interpret_llm_violin",
    "run_local_moe_weights": "interpret_local_moe_weights", "run_effects_moe_average": "interpret_effects_moe_average",
    "run_cluster_analysis": "interpret_moe_cluster_analysis",
}


def _not_supported(model, interpreter, target):
    """The refusal of an operation the model's interpreter lacks, naming the model and what it offers."""
    name = getattr(model, "name", None)
    who = f"{name!r} ({type(model).__name__})" if name is not None else type(model).__name__
    offered = [operation for method, operation in _OPERATIONS.items()
               if interpreter is not None and getattr(interpreter, method, None) is not None]
    what = ("it offers " + ", ".join(offered) if offered
            else "it has no interpretation of its own; the explain_* explainers work on any model")
    return ModelNotSupported(f"{_NOT_SUPPORTED}: the model {who} has no {_OPERATIONS.get(target, target)}; {what}.")


class Interpreter(StateBoundFacade):
    # Every operation hands all of its arguments on by name to the interpreter object's method
    # of the matching name, and keeps its results per dispatcher, keyed by the call's arguments.

    def __init__(self, dataset: LocalDataSet, model: ModelBase):
        super().__init__(dataset, model)
        self.__dataset = dataset
        self.__model = model
        self.__interpreted = False
        self.__interpreter = None

    def _state_changed(self):
        # The model's interpreter object was built from the former fit and data.
        self.__interpreted = False
        self.__interpreter = None

    def __interpret(self):
        if self.__interpreted:
            return
        self.__interpreter = self.__model.interpret(self.__dataset)
        self.__interpreted = True

    def interpret(self):
        """Interpret model manually"""
        self.__interpret()

    def _forward(self, target, **params):
        try:
            self.__interpret()
        except ValueError as error:
            # A refusal whose advice (a refit) leads to an interpretation without this operation.
            offered = getattr(error, "interpreter_class", None)
            if offered is not None and getattr(offered, target, None) is None:
                raise _not_supported(self.__model, offered, target) from None
            raise
        method = getattr(self.__interpreter, target, None) if self.__interpreter is not None else None
        if method is None:
            raise _not_supported(self.__model, self.__interpreter, target)
        return method(**params)

    @vt_lru_cache(maxsize=None)
    def get_main_effects(self):
        return self._forward("get_main_effects")

    @vt_lru_cache(maxsize=None)
    def get_interactions(self):
        return self._forward("get_interactions")

    @vt_lru_cache(maxsize=None)
    def interpret_effects(self, features: str | tuple = None, dataset: str = "test", grid_size: int = 100):
        return self._forward("run_effects", features=features, dataset=dataset, grid_size=grid_size)

    @vt_lru_cache(maxsize=None)
    def interpret_ei(self, dataset: str = "test"):
        return self._forward("run_ei", dataset=dataset)

    @vt_lru_cache(maxsize=None)
    def interpret_local_ei(self, dataset: str = "test", sample_index: int = 0):
        return self._forward("run_local_ei", dataset=dataset, sample_index=sample_index)

    @vt_lru_cache(maxsize=None)
    def interpret_fi(self, dataset: str = "test"):
        return self._forward("run_fi", dataset=dataset)

    @vt_lru_cache(maxsize=None)
    def interpret_local_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True):
        return self._forward("run_local_fi", dataset=dataset, sample_index=sample_index, centered=centered)

    @vt_lru_cache(maxsize=None)
    def interpret_local_linear_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True):
        return self._forward("run_local_linear_fi", dataset=dataset, sample_index=sample_index, centered=centered)

    @vt_lru_cache(maxsize=None)
    def interpret_coef(self, features: str | tuple = None):
        return self._forward("run_coef", features=features)

    @vt_lru_cache(maxsize=None)
    def interpret_global_tree(self):
        return self._forward("run_global_tree")

    @vt_lru_cache(maxsize=None)
    def interpret_local_tree(self, dataset: str = "test", sample_index: int = 0):
        return self._forward("run_local_tree", dataset=dataset, sample_index=sample_index)

    @vt_lru_cache(maxsize=None)
    def interpret_llm_summary(self, dataset: str = "test"):
        return self._forward("run_llm_summary", dataset=dataset)

    @vt_lru_cache(maxsize=None)
    def interpret_llm_pc(self, dataset: str = "test"):
        return self._forward("run_llm_pc", dataset=dataset)

    @vt_lru_cache(maxsize=None)
    def interpret_llm_profile(self, feature: str = None, dataset: str = "test"):
        return self._forward("run_llm_profile", feature=feature, dataset=dataset)

    @vt_lru_cache(maxsize=None)
    def interpret_llm_violin(self, dataset: str = "test"):
        return self._forward("run_llm_violin", dataset=dataset)

    @vt_lru_cache(maxsize=None)
    def interpret_local_moe_weights(self, dataset: str = "test", sample_index: int = 0):
        return self._forward("run_local_moe_weights", dataset=dataset, sample_index=sample_index)

    @vt_lru_cache(maxsize=None)
    def interpret_effects_moe_average(self, features: str | tuple, dataset: str = "test", grid_size: int = 100,
                                      sample_size: int = 5000, random_state: int = 0):
        return self._forward("run_effects_moe_average", features=features, dataset=dataset, grid_size=grid_size,
                             sample_size=sample_size, random_state=random_state)

    @vt_lru_cache(maxsize=None)
    def interpret_moe_cluster_analysis(self, dataset: str = "test", metric: str = None):
        return self._forward("run_cluster_analysis", dataset=dataset, metric=metric)
