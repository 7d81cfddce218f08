"""Tests of a data set's own rows: the data-drift test between two samples."""

from vantor.data.data_tests.base import DataTesting
from vantor.data.data_tests.data_drift import DataDriftTest

__all__ = ["DataTesting", "DataDriftTest"]
