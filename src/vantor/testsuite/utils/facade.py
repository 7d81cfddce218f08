"""The base of the test suite's facades: memoised results that never outlive their data set and model."""

import copy
import inspect
import weakref

from vantor.utils.adapters.pandas_parts import hold_read_only, is_frame
from vantor.utils.filed_versions import note_made
from vantor.utils.helper import clear_memos, is_memo_of, vt_lru_cache
from vantor.utils.state import frame_token, identity, suite_token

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
        result = forward(self, params)
        # The states it was made from, whose registered versions its registration records: a
        # memoised call's were read by the memo's check just before (`_refresh_memos`).
        state = self._memo_state if memo and self._memo_state is not _UNREAD else None
        note_made(result, *self._memo_sources, state=state)
        return result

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


# The state of a facade whose sources' state was not read yet.
_UNREAD = object()


class StateBoundFacade:
    """Keeps memoised results only while the data set and the model(s) stay as they were.

    Before every memoised call the facade reads the state tokens of its data set and models
    (`vantor.utils.state`): unchanged, the memo answers (the same result object for the same
    arguments); changed by a refit, a new split, target or preparation, every memo of the facade
    is emptied and the call computes a new result.
    """

    def __init__(self, dataset, model):
        self._memo_sources = (dataset, model)
        # Read at the first memoised call (or when a facade first derives something else from
        # its sources, `_note_state`), not here: a suite builds its facades together and most
        # calls reach one of them, and a model's state took a millisecond a facade to read.
        self._memo_state = _UNREAD
        self._handed_out = weakref.WeakKeyDictionary()

    def _note_state(self):
        """Read the state of the data set and model(s) now, unless it was read already: what the
        facade derives from them from here on belongs to that state."""
        if self._memo_state is _UNREAD:
            self._memo_state = suite_token(*self._memo_sources)

    def _refresh_memos(self):
        state = suite_token(*self._memo_sources)
        if self._memo_state is _UNREAD:
            # Nothing memoised nor derived before the state was first read.
            self._memo_state = state
        elif state != self._memo_state:
            self._memo_state = state
            clear_memos(self)
            self._state_changed()

    def _edited_result(self, result):
        """Whether a memoised result's tables were changed since it was handed out.

        A result's tables are held read-only the first time it is handed out, so no value is
        written into them in place; a column set anew or a table replaced is told by its token,
        and the memo then makes the result anew rather than serve the edited one."""
        try:
            seen = self._handed_out.get(result)
        except TypeError:  # neither hashable nor weakly referable: nothing handed out to tell
            return False
        if seen is None:
            _hold_tables(getattr(result, "table", None))
            self._handed_out[result] = _tables_token(getattr(result, "table", None))
            return False
        return seen != _tables_token(getattr(result, "table", None))

    def _copied(self, copy_value):
        # A copy answers from memos of its own: the memoised methods bound to this facade stay behind.
        twin = object.__new__(type(self))
        for name, value in vars(self).items():
            if name != "_handed_out" and not is_memo_of(self, value):
                twin.__dict__[name] = copy_value(value)
        twin._memo_state = suite_token(*twin._memo_sources)
        twin._handed_out = weakref.WeakKeyDictionary()
        return twin

    def __copy__(self):
        return self._copied(lambda value: value)

    def __deepcopy__(self, memo):
        twin = object.__new__(type(self))
        memo[id(self)] = twin
        made = self._copied(lambda value: copy.deepcopy(value, memo))
        twin.__dict__.update(made.__dict__)
        return twin

    def _state_changed(self):
        """What a facade drops besides its memos when its data set or model changed."""


def _tables(table):
    if is_frame(table):
        yield table
    elif isinstance(table, dict):
        for value in table.values():
            yield from _tables(value)
    elif isinstance(table, (list, tuple)):
        for value in table:
            yield from _tables(value)


def _hold_tables(table):
    for frame in _tables(table):
        hold_read_only(frame)


def _tables_token(table):
    return (identity(table), tuple((identity(frame), frame_token(frame)) for frame in _tables(table)))
