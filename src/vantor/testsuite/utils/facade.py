"""The base of the test suite's facades: memoised results that never outlive their data set and model."""

import inspect

from vantor.utils.helper import clear_memos, vt_lru_cache
from vantor.utils.state import suite_token

# The default of an argument a call must give.
REQUIRED = inspect.Parameter.empty


def operation(name, forward, arguments, memo=True):
    """A facade's operation `name` declaring `arguments` (name -> default, `REQUIRED` for none):
    each call's arguments, its defaults filled in, go by name to ``forward(facade, mapping)``,
    whose result is kept per facade and the call's arguments unless `memo` is False.

    A facade's defaults are its own and always reach what it forwards to (every argument is
    passed). A call that is no call of the operation is refused before any work.
    """
    signature = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(argument, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
           for argument, default in arguments.items()])

    def call(self, *args, **kwargs):
        bound = signature.bind(self, *args, **kwargs)
        bound.apply_defaults()
        params = dict(bound.arguments)
        del params["self"]
        return forward(self, params)

    call.__name__ = call.__qualname__ = name
    call.__signature__ = signature
    return vt_lru_cache(maxsize=None)(call) if memo else call


def runs(name, test_class, memo=True, **arguments):
    """The operation `name` (`operation`) that makes `test_class` on the facade's data set and
    model(s) and calls its `run` with the call's arguments."""
    made = operation(name, lambda facade, params: test_class(dataset=facade._memo_sources[0],
                                                              model=facade._memo_sources[1]).run(**params),
                     arguments, memo)
    made.test_class = test_class
    return made


class StateBoundFacade:
    """Keeps memoised results only while the data set and the model(s) stay as they were.

    Before every memoised call the facade reads the state tokens of its data set and models
    (`vantor.utils.state`): unchanged, the memo answers (the same result object for the same
    arguments); changed by a refit, a new split, target or preparation, every memo of the facade
    is emptied and the call computes a new result.
    """

    def __init__(self, dataset, model):
        self._memo_sources = (dataset, model)
        self._memo_state = suite_token(dataset, model)

    def _refresh_memos(self):
        state = suite_token(*self._memo_sources)
        if state != self._memo_state:
            self._memo_state = state
            clear_memos(self)
            self._state_changed()

    def _state_changed(self):
        """What a facade drops besides its memos when its data set or model changed."""
