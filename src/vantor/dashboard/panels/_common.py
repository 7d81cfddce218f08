"""Helpers of the data panels: table cells as the browser receives them (plain Python values,
a missing value as None) and the switch to another data set."""

import math

import numpy as np
import pandas as pd


def plain(value):
    """A numpy scalar as its Python value; NaN (and other missing values) as None."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if value is pd.NaT or value is pd.NA:
        return None
    return value


def frame_rows(frame):
    """The rows of a data frame as lists of plain cells."""
    return [[plain(cell) for cell in row] for row in frame.itertuples(index=False, name=None)]


def frame_records(frame):
    """The rows of a data frame as mappings of column name to plain cell."""
    columns = list(frame.columns)
    return [dict(zip(columns, row)) for row in frame_rows(frame)]


def switch_dataset(panel, data):
    """Load the data set chosen in `panel`'s data-set select (when it names a registered one)
    and offer its splits in the data select, the first chosen."""
    name = panel.get_registered_data_name(data)
    if name is not None:
        panel.load_experiment_data(name=name)
    splits = panel.ds.get_data_list()
    panel.data_select.items = splits
    panel.data_select.v_model = splits[0]


def set_extra_widgets(panel, children):
    """Replace the widgets of the drawer's row of extra widgets."""
    panel.whole_panel.children[0].children[-1].children[0].children = children
