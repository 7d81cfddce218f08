"""Text columns on either pandas major.

pandas 2 keeps text in object columns; pandas 3 (and pandas 2.3 told to infer it) gives text its
``str`` dtype, whose missing value is NaN and which NumPy's dtype checks do not know. Code that
asks whether a column holds text, or that hands texts to a library expecting objects, asks here.
"""

import numpy as np
import pandas as pd


def is_str_dtype(dtype):
    """Whether ``dtype`` is pandas' ``str`` dtype (texts with NaN as the missing value), not the
    ``string`` dtype whose missing value is ``pd.NA``."""
    return isinstance(dtype, pd.StringDtype) and getattr(dtype, "na_value", pd.NA) is not pd.NA


def default_text_dtype():
    """The dtype the running pandas gives a column built from texts: object, or ``str``."""
    return pd.Series(["a"]).dtype


def str_dtype():
    """pandas' ``str`` dtype, or object where the running pandas has none (before 2.3)."""
    try:
        return pd.StringDtype(na_value=np.nan)
    except TypeError:
        return np.dtype(object)



def is_text_like(dtype):
    """Whether a column of ``dtype`` holds texts as Python objects do: object, or either of
    pandas' string dtypes."""
    return dtype == object or isinstance(dtype, pd.StringDtype)


def as_texts(values):
    """``values.astype(str)`` (a series or a frame) with each missing value as its text ("nan",
    "None"), as pandas 2 gives it: pandas 3 keeps it missing, which an encoder or a count of
    the texts then leaves out."""
    if isinstance(values, pd.DataFrame):
        return values.apply(as_texts)
    texts = values.astype(str)
    missing = texts.isna().to_numpy()
    if not missing.any():
        return texts
    return texts.where(~missing, values.astype(object).map(str))
