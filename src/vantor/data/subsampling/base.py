"""The data set's subsampling helper."""

import functools

from vantor.data.subsampling.random import SubsampleRandom


class SubSampling:
    """Row subsampling of one data set: every call draws with a new step."""

    def __init__(self, dataset):
        self.__dataset = dataset

    # The step's own signature and help text: the same five arguments, passed on as received.
    @functools.wraps(SubsampleRandom.run)
    def subsample_random(self, *args, **kwargs):
        return SubsampleRandom(dataset=self.__dataset).run(*args, **kwargs)
