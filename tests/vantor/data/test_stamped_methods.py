"""The data set's and meta information's changing methods carry their stamp; the others are listed as reads."""

import inspect

import pytest

from vantor.data.base import DATASET_READS, DataSetBase
from vantor.data.local_dataset import LocalDataSet
from vantor.data.meta_info import META_INFO_READS, DataMetaInfo
from vantor.data.stored_datasets import StoredDataSet
from vantor.utils.state import changes_state, stamp_of


def _misplaced(classes, reads):
    """The public methods of `classes` that stamp though listed as reads, or neither stamp nor are listed."""
    wrong = set()
    for cls in classes:
        for name, member in vars(cls).items():
            if name.startswith("_") or not inspect.isfunction(member):
                continue
            if getattr(member, "changes_state", False) == (name in reads):
                wrong.add(f"{cls.__name__}.{name}")
    return wrong


@pytest.mark.parametrize("root, classes, reads", [
    (StoredDataSet, (StoredDataSet, DataSetBase, LocalDataSet), DATASET_READS),
    (DataMetaInfo, (DataMetaInfo,), META_INFO_READS),
])
def test_every_public_method_stamps_or_is_listed_as_a_read(package_classes, root, classes, reads):
    family = package_classes(root)
    assert family >= set(classes)
    assert not _misplaced(family, reads)
    # each listed name is a method of the family: a renamed method leaves no stale entry behind
    assert reads <= {name for cls in family for name in vars(cls)}


def test_an_override_without_the_stamp_is_caught_and_one_with_it_stamps():
    class Extended(LocalDataSet):
        @changes_state
        def set_target(self, name):
            return super().set_target(name)

        def set_weights_twice(self, column):  # a new changing method, unmarked and listed nowhere
            self.set_sample_weight(column)

        @changes_state
        def summary(self):  # a read that stamps
            return super().summary()

    assert _misplaced([Extended], DATASET_READS) == {"Extended.set_weights_twice", "Extended.summary"}
    ds = Extended()
    before = stamp_of(ds)
    with pytest.raises(Exception, match="holds no data: load data first"):  # refused, and stamped all the same
        ds.set_target("y")
    assert stamp_of(ds) != before
