"""A call's recorded inputs, read from its own signature."""

import functools

from vantor.utils.helper import call_inputs


def _logged(method):
    @functools.wraps(method)
    def wrapper(*args, **kwargs):
        return method(*args, **kwargs)

    return wrapper


class Runner:
    @_logged
    def run(self, features=None, dataset="test", *, bins=10, metric=None):
        inputs = call_inputs()
        dataset = "changed after the inputs were read"
        return inputs

    @classmethod
    def build(cls, size, seed=0):
        return call_inputs()


def plain(a, b=2, *rest, c, d=(1, 2), **extra):
    return call_inputs()


def test_the_inputs_are_the_calls_arguments_by_name_in_the_signatures_order_with_defaults():
    features = ["x1"]
    got = Runner().run(features, bins=3)
    assert got == {"features": features, "dataset": "test", "bins": 3, "metric": None}
    assert list(got) == ["features", "dataset", "bins", "metric"] and got["features"] is features
    assert Runner.build(5) == {"size": 5, "seed": 0}
    # the variable arguments are no parameters of the signature's names and stay out
    assert plain(1, c=3, extra=4) == {"a": 1, "b": 2, "c": 3, "d": (1, 2)}
