"""The data set's and meta information's changing methods are listed, and each listed one stamps."""

import inspect

import pytest

from vantor.data.base import DATASET_CHANGES, DATASET_READS, DataSetBase
from vantor.data.local_dataset import LocalDataSet
from vantor.data.meta_info import META_INFO_CHANGES, META_INFO_READS, DataMetaInfo
from vantor.data.stored_datasets import StoredDataSet


def _family(root):
    found, todo = {root}, [root]
    while todo:
        for sub in todo.pop().__subclasses__():
            if sub not in found:
                found.add(sub)
                todo.append(sub)
    return found


def _unlisted(classes, changes, reads):
    """The public methods of `classes` in neither table, or stamping otherwise than their table says."""
    wrong = set()
    for cls in classes:
        for name, member in vars(cls).items():
            if name.startswith("_") or not inspect.isfunction(member):
                continue
            stamps = getattr(member, "changes_state", False)
            if not ((name in changes and stamps) or (name in reads and not stamps)):
                wrong.add(f"{cls.__name__}.{name}")
    return wrong


def _package(root):
    return {cls for cls in _family(root) if cls.__module__.startswith("vantor.")}


@pytest.mark.parametrize("root, classes, changes, reads", [
    (StoredDataSet, (StoredDataSet, DataSetBase, LocalDataSet), DATASET_CHANGES, DATASET_READS),
    (DataMetaInfo, (DataMetaInfo,), META_INFO_CHANGES, META_INFO_READS),
])
def test_every_public_method_is_listed_once_and_stamps_as_listed(root, classes, changes, reads):
    assert not changes & reads
    assert _package(root) >= set(classes)
    assert not _unlisted(_package(root), changes, reads)
    # each listed name is a method of the family: a renamed method leaves no stale entry behind
    defined = {name for cls in _package(root) for name in vars(cls)}
    assert changes | reads <= defined


def test_a_method_missing_from_the_tables_is_caught_and_an_override_stamps():
    class Extended(LocalDataSet):
        def set_target(self, name):  # listed: stamps as the method it overrides
            return super().set_target(name)

        def set_weights_twice(self, column):  # a new changing method, listed nowhere
            self.set_sample_weight(column)

    assert getattr(Extended.set_target, "changes_state", False)
    assert _unlisted([Extended], DATASET_CHANGES, DATASET_READS) == {"Extended.set_weights_twice"}
