"""Ctrl-C while a library's code runs where Python cannot raise it.

Python raises the KeyboardInterrupt of a Ctrl-C at the next instruction of the main thread,
wherever that is. Inside a finalizer (`__del__`) it cannot reach anyone: the interpreter prints
"Exception ignored in ..." and drops it, and the fit the user meant to stop goes on. Inside a
ctypes callback a library keeps no record of it. `interrupts_held` notes the interrupt instead,
and the code around raises it once the library is done; a finalizer's interrupt is raised by
the fit it came in (`raise_deferred`, called by every model's `fit` on its way out), or sent to
the main thread again once the finalizer has returned when no fit is running. While a fit runs
in the main thread, an interrupt the interpreter drops anyway (it landed in a finalizer or a weak
reference's callback of any library, or before a hold was in place) is kept the same way.
"""

import _signal
import _thread
import contextlib
import copyreg
import functools
import os
import signal
import sys
import threading
import types

_fits = [0]  # fits running in the main thread, outermost first
_deferred = []  # interrupts noted inside a finalizer during a fit, not raised yet

# How long a finalizer's interrupt waits before it is sent again outside a fit: the finalizer
# returns long before (its last call, the library's free, has returned by then).
RESEND_AFTER = 0.05


# Interrupts noted by the holds of store writes (`interrupts_held` without `on_noted`) that
# have not ended yet.
_waiting = [0]


def interrupt_waiting():
    """Whether an interrupt waits for a hold to end: a wait for another process's lock on the
    store, which has written nothing yet, is then given up, so that the interrupt takes effect."""
    return _waiting[0] > 0


def _in_main_thread():
    return threading.current_thread() is threading.main_thread()


@contextlib.contextmanager
def interrupts_held(on_noted=None):
    """Note a Ctrl-C that comes meanwhile and, at the end, raise it as KeyboardInterrupt (or,
    given `on_noted`, call that instead), in the main thread while Python's own handler is set;
    elsewhere nothing changes (an interrupt is raised in the main thread only, and a handler of
    the caller's own is left alone)."""
    previous = signal.getsignal(signal.SIGINT) if _in_main_thread() else None
    if previous is not signal.default_int_handler and not isinstance(previous, _Registration):
        yield
        return
    noted = []

    def note(number, frame):
        noted.append(number)
        if on_noted is None:
            _waiting[0] += 1

    signal.signal(signal.SIGINT, note)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if on_noted is None:
            _waiting[0] -= len(noted)
        if noted:
            if on_noted is not None:
                on_noted()
            elif previous is signal.default_int_handler:
                raise KeyboardInterrupt
            else:
                previous(signal.SIGINT, None)


class _Registration:
    """SIGINT's handler in a registration's block (`all_or_nothing`): the first interrupt raises
    KeyboardInterrupt, saying what the registration left (`outcome`) once it stands; every later
    one is only noted, while the block undoes what the first stopped. At the block's end (`closing`)
    an interrupt is noted for the block to raise once Python's own handler is back."""

    def __init__(self):
        self.raised = self.closing = self.noted = False
        self.outcome = None

    def __call__(self, number, frame):
        if self.raised or self.closing:
            self.noted = True
            return
        self.raised = True
        raise self.interrupt()

    def interrupt(self):
        return KeyboardInterrupt(self.outcome) if self.outcome else KeyboardInterrupt()

    def tell(self, error, outcome):
        """Give `error`, when it is a KeyboardInterrupt without words, the words `outcome`."""
        if isinstance(error, KeyboardInterrupt) and not error.args:
            error.args = (outcome,)


@contextlib.contextmanager
def all_or_nothing(untold=None):
    """A registration's block, in the main thread while Python's own handler is set (elsewhere it
    changes nothing): the first Ctrl-C in it raises KeyboardInterrupt as that handler does, any
    later one (a second press a moment after) is noted only, so the undoing of what did not stand
    always begins and runs whole (`undo_held`). The block gets the handler: it sets `outcome` (the
    words of an interrupt once the registration stands, "version 3 of 'name' stands") and tells
    the interrupt it raises what the store holds (`tell`); one that leaves the block untold (it
    came before anything was written) gets the words `untold`. A block inside another one is
    part of it (it gets the outer one's handler)."""
    current = signal.getsignal(signal.SIGINT) if _in_main_thread() else None
    if isinstance(current, _Registration):
        yield current
        return
    registration = _Registration()
    if current is not signal.default_int_handler:
        yield registration
        return
    signal.signal(signal.SIGINT, registration)
    try:
        yield registration
    except KeyboardInterrupt as error:
        if untold is not None:
            registration.tell(error, untold)
        raise
    finally:
        registration.closing = True
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if registration.noted and not registration.raised:
        # Noted as the block ended, after the registration had run to its end.
        raise registration.interrupt()


def undo_held(*steps, told=None):
    """Run each of `steps` (calls without arguments) in turn, whatever the one before met (an
    error of it is passed over), with interrupts held: the undoing of what did not stand runs
    whole however often Ctrl-C is pressed. Returns whether every step ran through. An interrupt
    noted meanwhile is raised afterwards as KeyboardInterrupt (with the words `told(undone)` when
    given), unless one is being handled already (the caller raises that one)."""
    noted, failed = [], []
    with interrupts_held(on_noted=lambda: noted.append(True)):
        for step in steps:
            try:
                step()
            except Exception:
                failed.append(step)
    if noted and not isinstance(sys.exc_info()[1], KeyboardInterrupt):
        raise KeyboardInterrupt(*(() if told is None else (told(not failed),)))
    return not failed


def stood_words(kind, name, version=None):
    """The words of an interrupt that came once the registration of the `kind` `name` stood."""
    what = f"the {kind} {name!r}" if version is None else f"version {version} of the {kind} {name!r}"
    return (f"Interrupted once the registration had stood: {what} stands, registered whole (registering it again "
            f"adds another).")


def undone_words(kind, name, undone):
    """The words of an interrupt that came before the registration of the `kind` `name` stood,
    `undone` telling whether what it wrote was undone whole (`undo_held`)."""
    if undone:
        return (f"Interrupted before the registration of the {kind} {name!r} stood: nothing was stored (what it "
                f"had written was undone).")
    return (f"Interrupted before the registration of the {kind} {name!r} stood, and undoing what it had written "
            f"failed: list the registered entries to see what is left.")


_handler_of, _set_handler = _signal.getsignal, _signal.signal
_SIGINT, _PYTHONS = int(signal.SIGINT), signal.default_int_handler
_ident = _thread.get_ident
# The main thread's identity, and that of the thread a forked child goes on in, which becomes
# the child's main thread.
_main = [threading.main_thread().ident]
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=lambda: _main.__setitem__(0, _ident()))
# Interrupts noted by the hold in place (`_held_call`): one at a time, in the main thread alone.
_held_notes = []


def _note_held(number, frame):
    _held_notes.append(number)


def _held_call(function, args, kwargs):
    """`function(*args, **kwargs)` inside a hold: an interrupt meanwhile is raised once it has
    returned (or raised), in the main thread while Python's own handler is set; elsewhere, and
    inside a hold already (whose handler notes it), the call runs as it is.

    `interrupts_held` written out on the interpreter's own calls, under the `signal` module's,
    which convert each handler to and from its enumeration, with one handler of the module's
    own rather than one made at each call: the hold is on every CatBoost prediction."""
    if _ident() != _main[0] or _handler_of(_SIGINT) is not _PYTHONS:
        return function(*args, **kwargs)
    _set_handler(_SIGINT, _note_held)
    try:
        return function(*args, **kwargs)
    finally:
        _set_handler(_SIGINT, _PYTHONS)
        if _held_notes:
            _held_notes.clear()
            raise KeyboardInterrupt


def holding_interrupts(method):
    """`method` run inside a hold (`_held_call`): an interrupt is raised once it has returned."""

    if getattr(method, "holds_interrupts", False):
        return method

    @functools.wraps(method)
    def held(*args, **kwargs):
        return _held_call(method, args, kwargs)

    held.holds_interrupts = True
    return held


def _defer():
    if _fits[0]:
        _deferred.append(signal.SIGINT)
    elif not sys.is_finalizing():
        timer = threading.Timer(RESEND_AFTER, _thread.interrupt_main)
        timer.daemon = True
        timer.start()


def finalizer_holding_interrupts(finalizer):
    """`finalizer` (a `__del__`) that keeps an interrupt landing in it: the fit running raises
    it on its way out, or it is sent to the main thread again once the finalizer has returned."""
    if getattr(finalizer, "holds_interrupts", False):
        return finalizer

    # Read when the object is freed, which may be while the interpreter clears the modules at
    # exit (their names are None by then): the finalizer then runs as it is.
    held, defer, finalizing = interrupts_held, _defer, sys.is_finalizing

    @functools.wraps(finalizer)
    def __del__(self):
        if finalizing():
            finalizer(self)
            return
        started = False
        try:
            with held(on_noted=defer):
                started = True
                finalizer(self)
        except KeyboardInterrupt:
            # It landed while the hold was being set or taken down, where Python's own handler
            # still (or again) raises: it is kept as one that landed inside, and an object whose
            # free had not begun is freed under the hold.
            defer()
            if not started:
                with held(on_noted=defer):
                    finalizer(self)

    __del__.holds_interrupts = True
    return __del__


# A class's function -> the function inside a hold (`methods_held`), made once.
_HELD_FUNCTIONS = {}


def _held_function(owner, name):
    function = getattr(owner, name)
    held = _HELD_FUNCTIONS.get(function)
    if held is None:
        held = _HELD_FUNCTIONS[function] = holding_interrupts(function)
    return held


def call_held(instance, name, *args, **kwargs):
    """The method `name` of `instance` (a library's object the package calls), as its class
    defines it, called inside a hold (`_held_call`), as `methods_held` runs it, for a caller that
    calls the method itself: nothing is set on the object, and the call costs no more than the
    hold's own handler swaps."""
    return _held_call(getattr(type(instance), name), (instance, *args), kwargs)


@contextlib.contextmanager
def methods_held(instance, names):
    """While the block runs in the main thread, each method `names` of `instance` (a library's
    object the package calls) runs inside a hold (`holding_interrupts`), set on the object alone
    and taken off at the end: the library's class, and its other objects, stay as they are.
    Elsewhere nothing changes (an interrupt is raised in the main thread only)."""
    state = getattr(instance, "__dict__", None)
    if not names or state is None or not _in_main_thread():
        yield
        return
    before = {name: state[name] for name in names if name in state}
    for name in names:
        state[name] = types.MethodType(_held_function(type(instance), name), instance)
    try:
        yield
    finally:
        for name in names:
            if name in before:
                state[name] = before[name]
            else:
                state.pop(name, None)


# Library class -> the subclass of it whose objects' finalizer holds interrupts (`hold_own_finalizer`).
_HOLDING = {}


def _holding_subclass(owner):
    held = _HOLDING.get(owner)
    if held is not None:
        return held

    module = sys.modules.get(owner.__module__)

    def __del__(self):
        # The library's finalizer as its class holds it when the object is freed; skipped once the
        # interpreter has begun to clear the library's module at exit (it clears the names
        # beginning with "_", the loaded library `_LIB` of XGBoost and LightGBM, first; the free
        # would only print an ignored error): the memory goes back to the system with the process.
        names = vars(module) if module is not None else {}
        if names.get("_LIB", owner) is None or names.get(owner.__name__) is not owner:
            return
        owner.__del__(self)

    def __reduce_ex__(self, protocol):
        # Pickled, and copied, as an object of the library's own class (made as the protocols
        # before 2 make one, which names no class of ours).
        reduced = list(super(held, self).__reduce_ex__(protocol))
        if reduced[0] in (copyreg.__newobj__, copyreg._reconstructor) and reduced[1][0] is held:
            reduced[0], reduced[1] = copyreg._reconstructor, (owner, object, None)
        return tuple(reduced)

    held = type(owner.__name__, (owner,), {
        "__del__": finalizer_holding_interrupts(__del__), "__reduce_ex__": __reduce_ex__,
        "__module__": owner.__module__, "__qualname__": owner.__qualname__, "__doc__": owner.__doc__})
    _HOLDING[owner] = held
    return held


def hold_own_finalizer(instance, owners):
    """Make the free of `instance`, an object of one of the library classes `owners` (None passed
    over) that the package holds, keep an interrupt (`finalizer_holding_interrupts`): the object
    is given a subclass of its class whose finalizer holds, made once per class; the library's
    class, and every object of it the package does not hold, stay as they are. The object pickles
    and copies as one of the library's class. Idempotent; any other object is left."""
    owner = type(instance)
    if owner in _HOLDING.values() or not any(owner is candidate for candidate in owners if candidate is not None):
        return
    if "__del__" in vars(owner):
        instance.__class__ = _holding_subclass(owner)


class _KeepingDropped:
    """`sys.unraisablehook` while a fit runs in the main thread: a KeyboardInterrupt the
    interpreter could not raise, and would drop with "Exception ignored", is kept for the fit to
    raise on its way out; everything else goes to the hook that was in place."""

    def __init__(self, previous):
        self.previous = previous

    def __call__(self, unraisable):
        if _fits[0] and issubclass(unraisable.exc_type, KeyboardInterrupt) and _in_main_thread():
            _deferred.append(signal.SIGINT)
            return
        self.previous(unraisable)


@contextlib.contextmanager
def raising_deferred():
    """A fit's block: an interrupt a finalizer kept during it, or one the interpreter dropped
    meanwhile, is raised at its end, in place of an error the block raised meanwhile (in the main
    thread; a fit in a worker thread is left as it is)."""
    if not _in_main_thread():
        yield
        return
    hook = None
    _fits[0] += 1
    try:
        if _fits[0] == 1:
            hook = sys.unraisablehook = _KeepingDropped(sys.unraisablehook)
        yield
    except KeyboardInterrupt:
        _deferred.clear()
        raise
    except BaseException as error:
        if not _deferred:
            raise
        _deferred.clear()
        raise KeyboardInterrupt from error
    else:
        if _deferred:
            _deferred.clear()
            raise KeyboardInterrupt
    finally:
        _fits[0] -= 1
        # A hook set meanwhile by someone else stays (ours, under it, passes everything on).
        if hook is not None and sys.unraisablehook is hook:
            sys.unraisablehook = hook.previous
