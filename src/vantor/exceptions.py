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


class StoreNotWritable(VantorError):
    """The tracking store cannot take a write: its disk is read-only or full, or it stays locked.

    `path` is the store's home folder (or the lock file), `cause` the system's or the
    database's own words. The store is left as it was before the call.
    """

    def __init__(self, message, path=None, cause=None):
        super().__init__(message)
        self.path = path
        self.cause = cause
