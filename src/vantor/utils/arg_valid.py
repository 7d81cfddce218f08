"""Validation of the ``features`` argument shared by the slice-wise tests and effect views."""

from typing import Tuple, Union

from vantor.exceptions import InvalidArgument


def _as_tuples(features):
    # A list reads as the tuple of its items, a list inside it as a tuple too.
    if isinstance(features, (list, tuple)):
        return tuple(_as_tuples(element) if isinstance(element, list) else element for element in features)
    return features


def validate_features(features: Union[str, Tuple], feature_names: list):
    """Check a ``features`` argument against the data set's feature names; return it with
    every list in it read as a tuple.

    Accepted forms are None (every feature), one feature name, a tuple (or list) of one or two
    names, and a tuple (or list) of single-name tuples of any length (a batch).

    Parameters
    ----------
    features : None, str or tuple
        The user's argument.
    feature_names : list of str
        The names the argument may refer to.

    Returns
    -------
    None, str or tuple
        The argument, lists read as tuples.

    Raises
    ------
    InvalidArgument
        When the argument has another form (an array or a frame among them) or names an
        unknown feature.
    """

    def is_valid_feature(name: str) -> None:
        if name not in feature_names:
            shown = ", ".join(repr(str(known)) for known in list(feature_names)[:20])
            more = f", ... ({len(feature_names)} in all)" if len(feature_names) > 20 else ""
            raise InvalidArgument(f"Feature {name!r} is not in the provided feature_names list: name one of "
                                  f"{shown}{more}.")

    if features is None:
        return None
    if isinstance(features, str):
        is_valid_feature(features)
        return features
    features = _as_tuples(features)
    if not isinstance(features, tuple):
        way = ": pass its names as a tuple or a list (tuple(features))" if hasattr(features, "__iter__") else ""
        raise InvalidArgument(f"features must be a string, tuple, list or None, got a "
                              f"{type(features).__name__}{way}.")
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
    return features


def single_feature(features, feature_names, alternative="", error=InvalidArgument):
    """The one feature name a ``features`` argument gives: a name, or a list or tuple of one.

    Raises
    ------
    InvalidArgument (or `error`)
        For anything else, naming the columns it may name (and `alternative`, the other way
        on, where there is one).
    """
    if isinstance(features, (list, tuple)) and len(features) == 1:
        features = features[0]
    if not isinstance(features, str) or features not in feature_names:
        names = list(feature_names)
        shown = ", ".join(repr(str(name)) for name in names[:20]) + (", ..." if len(names) > 20 else "")
        raise error(f"features must name one column of the data set ({shown}), got {features!r}"
                    f"{alternative}.")
    return features
