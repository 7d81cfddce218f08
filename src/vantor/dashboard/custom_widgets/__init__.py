"""Template widgets of the dashboard: inputs, tables, processing dialogs and the registry browser."""

from vantor.dashboard import _requires  # noqa: F401 - names the extra when its libraries are missing

from .inputs import VantorChipSelect, VantorMultiSelect, VantorNumberField, VantorRangeSlider
from .table import (
    VantorDatasetTable,
    VantorRegisterDataTable,
    VantorRegisteredDataTable,
    VantorRegisteredTable,
    VantorRegisterTable,
    VantorRowSelectableTable,
    VantorSelectDatasetTable,
    VantorSimpleTable,
)
from .registry import RegistryWidget
from .file_inputs import VantorFileInput
from .process import DataProcessWidget

__all__ = [
    "VantorNumberField",
    "VantorRangeSlider",
    "VantorChipSelect",
    "VantorMultiSelect",
    "VantorSimpleTable",
    "VantorRegisterTable",
    "VantorRowSelectableTable",
    "VantorRegisteredTable",
    "VantorDatasetTable",
    "VantorSelectDatasetTable",
    "RegistryWidget",
    "VantorFileInput",
    "DataProcessWidget",
    "VantorRegisterDataTable",
    "VantorRegisteredDataTable",
]
