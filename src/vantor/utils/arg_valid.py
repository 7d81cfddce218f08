"""Validation of the ``features`` argument shared by the slice-wise tests and effect views."""

from typing import Tuple, Union

from vantor.exceptions import InvalidArgument


def validate_features(features: Union[str, Tuple], feature_names: list) -> None:
    """Check a ``features`` argument against the data set's feature names.

    Accepted forms are None (every feature), one feature name, a tuple of one or two names,
    and a tuple of single-name tuples of any length (a batch).

    Parameters
    ----------
    features : None, str or tuple
        The user's argument.
    feature_names : list of str
        The names the argument may refer to.

    Raises
    ------
    InvalidArgument
        When the argument has another form or names an unknown feature.
    """

    def is_valid_feature(name: str) -> None:
        if name not in feature_names:
            raise InvalidArgument(f"Feature '{name}' is not in the provided feature_names list.")

    if features is None:
        return
    if isinstance(features, str):
        is_valid_feature(features)
        return
    if not isinstance(features, tuple):
        raise InvalidArgument("features must be a string, tuple, or None.")
    # An empty tuple would read as a batch with nothing in it; refuse it like an oversized one.
    if not features:
        raise InvalidArgument("features tuple must contain 1 or 2 elements.")

    bare_names = 0
    for element in features:
        if isinstance(element, str):
            is_valid_feature(element)
            bare_names += 1
        elif isinstance(element, tuple):
            if len(element) != 1 or not isinstance(element[0], str):
                raise InvalidArgument(
                    f"Invalid element {element} in features tuple. "
                    "Elements must be strings or single-element string tuples."
                )
            is_valid_feature(element[0])
        else:
            raise InvalidArgument(f"Invalid type {type(element).__name__} in features tuple.")
    if bare_names > 2:
        raise InvalidArgument("features tuple must contain 1 or 2 elements.")
