import inspect

import pytest

from lumeplot.plot.src.record import Record


class Inner(Record):
    fields = (("color", None),)


class Base(Record):
    fields = (("id_", "id", None), ("show", True), ("data", None), ("items", []))
    changed_name_key = {"id_": "id"}


class Child(Base):
    fields = (("show", False), ("extra", 3))


class Plain(Record):
    form = "plain"
    fields = (("style", None),)


class Slots(Record):
    form = "slots"
    slots = ("lineStyle",)
    fields = (("lineStyle", None), ("other", None))


class Renaming(Record):
    form = "renaming"
    fields = (("type_", "type_", "value"), ("min_", "min_", None))
    changed_name_key = {"type_": "type", "min_": "min"}


class Reordered(Record):
    fields = (("width", 1), ("height", 2))
    key_order = ("height", "width")


def test_signature_and_storage_order():
    sig = inspect.signature(Child)
    assert list(sig.parameters) == ["id_", "show", "data", "items", "extra"]
    assert sig.parameters["show"].default is False
    c = Child("a", data=[1])
    assert list(vars(c)) == ["id", "show", "data", "items", "extra", "changed_name_key"]
    assert c.get_params() == {"id": "a", "show": False, "data": [1], "items": [], "extra": 3}
    with pytest.raises(TypeError):
        Child(unknown=1)


def test_expanding_form_skips_none_keeps_falsy_and_expands_nested():
    inner = Inner()
    b = Base(show=0, data=inner, items=[Inner(color="red")])
    params = b.get_params()
    assert params == {"show": 0, "data": {}, "items": b.items}
    assert isinstance(params["items"][0], Inner)
    params["new"] = 1
    assert b.get_params() == {"show": 0, "data": {}, "items": b.items}


def test_mutable_defaults_are_not_shared():
    a, b = Base(), Base()
    a.items.append(1)
    assert b.items == []
    assert a.changed_name_key is not b.changed_name_key


def test_later_writes_keep_or_append_place():
    b = Base(id_="x")
    b.extra = 1
    b.id = "y"
    assert list(b.get_params()) == ["id", "show", "items", "extra"]


@pytest.mark.parametrize(
    "record, expected",
    [
        (Plain(style=Inner(color="red")), "component"),
        (Slots(lineStyle=Inner(color="red"), other=Inner()), {"lineStyle": {"color": "red"}}),
        (Renaming(min_=0), {"type": "value", "min": 0}),
        (Reordered(5, 6), {"height": 6, "width": 5}),
    ],
)
def test_forms(record, expected):
    params = record.get_params()
    if expected == "component":
        assert isinstance(params["style"], Inner)
        return
    for key, value in expected.items():
        assert params[key] == value
    assert list(params)[: len(expected)] == list(expected)
    if isinstance(record, Slots):
        assert isinstance(params["other"], Inner)


def test_unknown_form_is_rejected():
    with pytest.raises(TypeError):
        type("Bad", (Record,), {"form": "weird"})


class Renamed(Base):
    fields = (("visible", "show", False),)


def test_three_item_entry_renames_an_inherited_parameter_in_place():
    assert list(inspect.signature(Renamed).parameters) == ["id_", "visible", "data", "items"]
    assert list(vars(Renamed())) == ["id", "show", "data", "items", "changed_name_key"]
    assert Renamed(visible=True).show is True


class Hidden(Base):
    fields = (("first", 1),)
    key_order = ("first",)
    param_order = ("first", "show", "items")


def test_new_fields_can_lead_and_params_be_left_out():
    assert list(inspect.signature(Hidden).parameters) == ["first", "show", "items"]
    with pytest.raises(TypeError):
        Hidden(data=1)
    assert list(vars(Hidden())) == ["first", "id", "show", "data", "items", "changed_name_key"]


@pytest.mark.parametrize("args, kwargs", [
    (("a", True, [1], [], 3, "too many"), {}),  # more positions than parameters
    (("a",), {"id_": "b"}),  # one parameter given twice
    ((), {"unknown": 1}),
    (("a",), {"show": True, "unknown": 1}),
])
def test_malformed_calls_raise_the_signatures_type_error(args, kwargs):
    with pytest.raises(TypeError):
        Child(*args, **kwargs)


def test_positions_and_keywords_fill_the_same_settings_as_binding():
    by_position = Child("a", True, [1], [2], 4)
    by_keyword = Child(extra=4, items=[2], data=[1], show=True, id_="a")
    mixed = Child("a", True, extra=4, data=[1], items=[2])
    assert by_position.get_params() == by_keyword.get_params() == mixed.get_params()
    assert list(vars(by_position)) == list(vars(by_keyword)) == list(vars(mixed))


class Led(Record):
    fields = (("a", 1), ("b", None), ("c", [[0, 0]]), ("d", {"k": [1]}), ("e", [1, 2]))
    key_order = ("d", "a")


class LedPrepared(Led):
    # A record with a `_prepare` of its own takes its order after it: the same order.
    def _prepare(self, values):
        return dict(values)


@pytest.mark.parametrize("cls", [Led, LedPrepared])
def test_key_order_leads_and_defaults_are_copied_however_the_values_are_stored(cls):
    one, other = cls(b=2), cls(e=[5])
    assert list(vars(one)) == ["d", "a", "b", "c", "e"]
    assert one.get_params() == {"d": {"k": [1]}, "a": 1, "b": 2, "c": [[0, 0]], "e": [1, 2]}
    # Nested defaults are copied as deep as they go, flat ones too.
    one.c[0].append(1), one.d["k"].append(2), one.e.append(3)
    assert (other.c, other.d, other.e) == ([[0, 0]], {"k": [1]}, [5])
    assert cls().c == [[0, 0]] and cls().d == {"k": [1]} and cls().e == [1, 2]
