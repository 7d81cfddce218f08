import sys
import threading

import pytest

from lumeplot.render.local_server.local_resource_container import HOST, LocalResourceContainer
from lumeplot.render.local_server.local_storage import LocalStorage
from lumeplot.render.local_server.utils import add_share_data, get_resource, update_resource


def test_container_defaults_and_unwrap():
    value = {"a": 1}
    record = LocalResourceContainer(value)
    assert (record.id, record.server_port) == ("1", None)
    assert record.url_prefix == HOST + ":None/resources/1"
    assert record.unwrap() is value


def test_add_replaces_and_get_returns_same_object():
    first, second = {"v": 1}, {"v": 2}
    add_share_data("store-a", first)
    add_share_data("store-a", second)
    assert get_resource("store-a") is second
    assert LocalStorage().get_resource("store-a").unwrap() is second


def test_missing_id_fails_through_get_but_not_through_storage():
    with pytest.raises(KeyError):
        get_resource("store-never")
    assert LocalStorage().get_resource("store-never") is None


def test_update_merges_top_level_in_place():
    value = {"a": 1, "b": 2}
    add_share_data("store-merge", value)
    held = get_resource("store-merge")
    update_resource("store-merge", {"b": 3, "c": 4})
    assert held == {"a": 1, "b": 3, "c": 4}
    assert get_resource("store-merge") is value


@pytest.mark.parametrize(
    "stored, new, error",
    [
        (None, {"a": 1}, KeyError),
        ([1, 2], {"a": 1}, TypeError),
        ({"a": 1}, [("a", 2)], TypeError),
        ("text", {"a": 1}, TypeError),
    ],
)
def test_update_failures_leave_the_store_unchanged(stored, new, error):
    key = f"store-fail-{type(stored).__name__}-{type(new).__name__}"
    if stored is not None:
        add_share_data(key, stored)
    before = repr(stored)
    with pytest.raises(error):
        update_resource(key, new)
    if stored is None:
        assert LocalStorage().get_resource(key) is None
    else:
        assert repr(get_resource(key)) == before


def test_update_never_stores_a_stale_value_over_a_newer_record():
    add_share_data("store-race", {})
    values = [{"n": n} for n in range(3000)]

    def replacer():
        for value in values:
            add_share_data("store-race", value)

    def updater():
        for i in range(3000):
            update_resource("store-race", {"seen": i})

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # interleave the two threads as often as possible
    try:
        threads = [threading.Thread(target=replacer), threading.Thread(target=updater)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert get_resource("store-race") is values[-1]
