import inspect

import pytest

from lumeplot.plot.src.record import Record


class Stored(Record):
    fields = (("id_", "id", None), ("kind", "a"), ("width", 1), ("height", 2))
    param_order = ("kind", "id_", "height")


class Grown(Stored):
    fields = (("kind", "b"), ("depth", 3))


def test_param_order_sets_signature_and_keeps_storage_order():
    assert list(inspect.signature(Stored).parameters) == ["kind", "id_", "height"]
    s = Stored("x", "i", 5)
    assert list(vars(s)) == ["id", "kind", "width", "height"]
    assert s.get_params() == {"id": "i", "kind": "x", "width": 1, "height": 5}
    with pytest.raises(TypeError):
        Stored(width=4)  # a field outside the parameters is not accepted


def test_subclass_without_param_order_appends_new_fields():
    assert list(inspect.signature(Grown).parameters) == ["kind", "id_", "height", "depth"]
    assert Grown().get_params() == {"kind": "b", "width": 1, "height": 2, "depth": 3}


def test_param_order_must_name_fields():
    with pytest.raises(TypeError):
        type("Bad", (Record,), {"fields": (("a", 1),), "param_order": ("b",)})


class Hidden(Grown):
    param_order = ("kind", "height", "depth")


def test_subclass_param_order_replaces_the_inherited_one():
    assert list(inspect.signature(Hidden).parameters) == ["kind", "height", "depth"]
    assert list(vars(Hidden())) == ["id", "kind", "width", "height", "depth"]
