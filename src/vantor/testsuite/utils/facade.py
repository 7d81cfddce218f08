"""The base of the test suite's facades: memoised results that never outlive their data set and model."""

from vantor.utils.helper import clear_memos
from vantor.utils.state import suite_token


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
