"""Exceptions raised by vantor.

Every class derives directly from :class:`VantorError`, so callers can catch the whole family
with one clause. The classes carry no default message: the raiser passes the text.
"""


class VantorError(Exception):
    pass


class InvalidArgument(VantorError):
    pass


class FunctionNotSupported(VantorError):
    pass


class EmptyRunIDError(VantorError):
    pass


class FeatureNotFoundError(VantorError):
    pass


class EffectNotFoundError(VantorError):
    pass


class ModelNotFoundError(VantorError):
    pass


class ModelNotSupported(VantorError):
    pass


class EmptyResource(VantorError):
    pass


class ComparisonNotEnable(VantorError):
    pass


class DatasetNotSplitted(VantorError):
    pass


class DatasetNotExist(VantorError):
    pass


class EmptyDataset(VantorError):
    pass


class EmptyModel(VantorError):
    pass


class EmptyModels(VantorError):
    pass


class ResilienceNotInit(VantorError):
    pass
