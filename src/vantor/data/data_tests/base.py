"""Stand-alone entry point of the data-drift test."""

import functools

from vantor.data.data_tests.data_drift import DataDriftTest


class DataTesting:
    """Data-drift tests of one data set: every call runs a new test."""

    def __init__(self, dataset):
        self.__dataset = dataset

    # The test's own signature and help text: the same nine arguments, passed on as received.
    @functools.wraps(DataDriftTest.run)
    def data_drift_test(self, *args, **kwargs):
        return DataDriftTest(dataset=self.__dataset).run(*args, **kwargs)
