"""The interpretation dispatcher: asks a model once for its interpreter object and forwards to it."""

from __future__ import annotations

from typing import TYPE_CHECKING

from vantor.exceptions import ModelNotSupported
from vantor.testsuite.utils.facade import REQUIRED, StateBoundFacade, operation
from vantor.data.fitted_checks import check_fitted_on

if TYPE_CHECKING:
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.base import ModelBase

_NOT_SUPPORTED = "Model does not support this function"


def _operation(name, target, **arguments):
    """The dispatcher's operation `name` (`vantor.testsuite.utils.facade.operation`) forwarding to
    the interpreter object's method `target`."""
    made = operation(name, lambda dispatcher, params: dispatcher._forward(target, **params), arguments)
    made.target = target
    return made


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
        # The interpretation belongs to the state it is made in: a change after it drops it.
        self._note_state()
        # A model trained on the same features in another order reads the data set in its own.
        dataset = check_fitted_on(self.__dataset, self.__model)
        self.__interpreter = self.__model.interpret(dataset)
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

    # One line an operation: its name, its target and its arguments with their defaults.
    get_main_effects = _operation("get_main_effects", "get_main_effects")
    get_interactions = _operation("get_interactions", "get_interactions")
    interpret_effects = _operation("interpret_effects", "run_effects", features=None, dataset="test", grid_size=100)
    interpret_ei = _operation("interpret_ei", "run_ei", dataset="test")
    interpret_local_ei = _operation("interpret_local_ei", "run_local_ei", dataset="test", sample_index=0)
    interpret_fi = _operation("interpret_fi", "run_fi", dataset="test")
    interpret_local_fi = _operation("interpret_local_fi", "run_local_fi", dataset="test", sample_index=0,
                                    centered=True)
    interpret_local_linear_fi = _operation("interpret_local_linear_fi", "run_local_linear_fi", dataset="test",
                                           sample_index=0, centered=True)
    interpret_coef = _operation("interpret_coef", "run_coef", features=None)
    interpret_global_tree = _operation("interpret_global_tree", "run_global_tree")
    interpret_local_tree = _operation("interpret_local_tree", "run_local_tree", dataset="test", sample_index=0)
    interpret_llm_summary = _operation("interpret_llm_summary", "run_llm_summary", dataset="test")
    interpret_llm_pc = _operation("interpret_llm_pc", "run_llm_pc", dataset="test")
    interpret_llm_profile = _operation("interpret_llm_profile", "run_llm_profile", feature=None, dataset="test")
    interpret_llm_violin = _operation("interpret_llm_violin", "run_llm_violin", dataset="test")
    interpret_local_moe_weights = _operation("interpret_local_moe_weights", "run_local_moe_weights", dataset="test",
                                             sample_index=0)
    interpret_effects_moe_average = _operation("interpret_effects_moe_average", "run_effects_moe_average",
                                               features=REQUIRED, dataset="test", grid_size=100, sample_size=5000,
                                               random_state=0)
    interpret_moe_cluster_analysis = _operation("interpret_moe_cluster_analysis", "run_cluster_analysis",
                                                dataset="test", metric=None)


# The interpreter object's method behind each operation of the dispatcher -> the operation.
_OPERATIONS = {member.target: name for name, member in vars(Interpreter).items() if hasattr(member, "target")}
