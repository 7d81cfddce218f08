"""What the panels hand on, recorded: calls of the operations they use and the chart trees drawn."""

import functools


class Recorder:
    """Wraps a callable: records each call's arguments and result, then returns the result."""

    def __init__(self, func):
        self.func = func
        self.calls = []
        functools.update_wrapper(self, func)

    def __call__(self, *args, **kwargs):
        result = self.func(*args, **kwargs)
        self.calls.append((args, kwargs, result))
        return result

    def __get__(self, instance, owner):
        # Set on a class, it records the calls of every instance (the instance first).
        return self if instance is None else functools.partial(self, instance)

    def reset(self):
        self.calls = []


def record_on(monkeypatch, owner, name):
    """Replace owner.name (an object's or a class's) by a Recorder around it and return it."""
    original = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
    recorder = Recorder(original)
    monkeypatch.setattr(owner, name, recorder)
    return recorder


class Spy:
    """Wraps a suite operation: records each call's keyword arguments and result."""

    def __init__(self, func):
        self.func = func
        self.calls = []
        functools.update_wrapper(self, func)

    def __call__(self, suite, *args, **kwargs):
        result = self.func(suite, *args, **kwargs)
        self.calls.append((kwargs, result))
        return result

    def __get__(self, instance, owner):
        return self if instance is None else functools.partial(self, instance)

    @property
    def last(self):
        return self.calls[-1][0]


def record_drawn(monkeypatch, modules):
    """Replace `lumeplot_plot` in each of `modules` by a recorder and return the list it fills
    with the option trees handed over. Each tree is also rendered to a page, so that a tree the
    renderer cannot serialise fails the test."""
    from lumeplot.render.utils import lumeplot_plot

    trees = []

    def record(options, *args, **kwargs):
        trees.append(options)
        assert "<html" in lumeplot_plot(options, return_html=True, silent=True).lower()

    for module in modules:
        monkeypatch.setattr(module + ".lumeplot_plot", record)
    return trees
