"""Declarative option records.

Every option component of a chart (and every chart series) is a record: a
class whose settings are listed once, declaratively, and from which one
mechanism derives the constructor and the option mapping.

Declaring a record
------------------
Subclass :class:`Record` and list the fields in ``fields``, in constructor
order.  Each entry is ``(param, key, default)`` or, when the stored key
equals the parameter name, ``(param, default)``::

    class Title(Record):
        fields = (
            ("id_", "id", None),        # parameter ``id_`` stored as ``id``
            ("show", True),
            ("text", None),
        )
        changed_name_key = {"id_": "id"}

Optional class attributes:

``form``
    How :meth:`Record.get_params` builds the mapping: ``"expanding"``
    (default; nested records become their mappings), ``"plain"`` (every value
    as stored), ``"slots"`` (only the keys named in ``slots`` are expanded) or
    ``"renaming"`` (expanding, and a stored name found in the instance's
    ``changed_name_key`` is handed out under the table's key).
``slots``
    The keys expanded by the ``"slots"`` form.
``changed_name_key``
    Renaming table; each instance gets its own copy as its last attribute.
    It is never part of the option mapping.
``key_order``
    Stored keys in the order they are stored, when that order differs from
    the constructor order.
``param_order``
    Constructor parameters in their order, when that order differs from the
    field order.  A field left out of it is no parameter: it is stored with
    its default.  Not inherited as such: a subclass that does not declare it
    takes its parent's parameters followed by its own new fields.

Subclasses inherit the parent's fields.  An entry whose parameter name is
already declared by a parent re-defaults that field in its place; any other
entry is appended.  A record that must convert or route its values overrides
:meth:`Record._prepare` instead of writing ``__init__``.

Storage
-------
The instance ``__dict__`` is the insertion-ordered attribute store, and its
order is the key order of the option mapping.  Code may later ``setattr``
any name: rewriting a name keeps its place, a new name goes last.  A value of
None means "not set" and is left out of the mapping; False, 0 and empty
texts, lists and mappings are kept.
"""

from __future__ import annotations

import copy
import inspect
from typing import Any, ClassVar, NamedTuple

RENAMING_TABLE = "changed_name_key"
_FORMS = ("expanding", "plain", "slots", "renaming")


class Field(NamedTuple):
    """One declared setting: constructor parameter, stored key, default."""

    param: str
    key: str
    default: Any = None


def _as_field(entry) -> Field:
    if isinstance(entry, Field):
        return entry
    if len(entry) == 2:
        return Field(entry[0], entry[0], entry[1])
    return Field(*entry)


def _merge_fields(inherited: tuple[Field, ...], declared) -> tuple[Field, ...]:
    merged = {f.param: f for f in inherited}
    for entry in declared:
        f = _as_field(entry)
        if f.param in merged and len(entry) == 2:
            # a re-default keeps the parent's stored key
            f = f._replace(key=merged[f.param].key)
        merged[f.param] = f
    return tuple(merged.values())


def _fresh(value):
    # list and mapping defaults must not be shared between instances
    return copy.deepcopy(value) if isinstance(value, (list, dict, set)) else value


def _resolve_params(cls, inherited_params, inherited_fields) -> tuple[str, ...]:
    declared = cls.__dict__.get("param_order")
    if declared is None:
        known = {f.param for f in inherited_fields}
        return tuple(inherited_params) + tuple(f.param for f in cls._fields if f.param not in known)
    unknown = [p for p in declared if p not in {f.param for f in cls._fields}]
    if unknown:
        raise TypeError(f"{cls.__name__}.param_order names no field: {unknown}")
    return tuple(declared)


def _signature(fields: tuple[Field, ...], names: tuple[str, ...]) -> inspect.Signature:
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    by_param = {f.param: f for f in fields}
    params = [inspect.Parameter("self", kind)]
    params += [inspect.Parameter(p, kind, default=by_param[p].default) for p in names]
    return inspect.Signature(params)


def _make_init(cls):
    sig = _signature(cls._fields, cls._params)

    def __init__(self, *args, **kwargs):
        bound = sig.bind(self, *args, **kwargs)
        given = bound.arguments
        values = {
            f.key: given[f.param] if f.param in given else _fresh(f.default)
            for f in cls._fields
        }
        self._store(self._prepare(values))

    __init__.__signature__ = sig
    __init__.__qualname__ = f"{cls.__qualname__}.__init__"
    __init__.__doc__ = f"Create a {cls.__name__} from its settings."
    return __init__


class Record:
    """Base of every declarative option record (see the module docstring)."""

    fields: ClassVar[tuple] = ()
    form: ClassVar[str] = "expanding"
    slots: ClassVar[tuple[str, ...]] = ()
    key_order: ClassVar[tuple[str, ...] | None] = None
    _fields: ClassVar[tuple[Field, ...]] = ()
    _params: ClassVar[tuple[str, ...]] = ()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.form not in _FORMS:
            raise TypeError(f"{cls.__name__}.form must be one of {_FORMS}, got {cls.form!r}")
        inherited_fields = cls._fields
        cls._fields = _merge_fields(inherited_fields, cls.__dict__.get("fields", ()))
        cls._params = _resolve_params(cls, cls._params, inherited_fields)
        if "__init__" not in cls.__dict__:
            cls.__init__ = _make_init(cls)

    def _prepare(self, values: dict[str, Any]) -> dict[str, Any]:
        """Return the settings to store, keyed by stored key, in field order.

        Override to convert or route values; the default keeps them as given.
        """
        return values

    def _store(self, values: dict[str, Any]) -> None:
        if self.key_order is not None:
            values = {k: values[k] for k in self.key_order if k in values}
        for key, value in values.items():
            setattr(self, key, value)
        table = getattr(type(self), RENAMING_TABLE, None)
        if table is not None:
            setattr(self, RENAMING_TABLE, dict(table))

    def _expands(self, key: str) -> bool:
        if self.form == "plain":
            return False
        if self.form == "slots":
            return key in self.slots
        return True

    def get_params(self) -> dict[str, Any]:
        """Return a new option mapping of the settings that are not None.

        Returns
        -------
        dict
            Stored key (or renamed key) to value, in storage order; nested
            records are replaced by their own mappings as the class's form
            says, lists and mappings are passed unchanged.
        """
        renames = (vars(self).get(RENAMING_TABLE) or {}) if self.form == "renaming" else {}
        params = {}
        for key, value in vars(self).items():
            if key == RENAMING_TABLE or value is None:
                continue
            if hasattr(value, "get_params") and self._expands(key):
                value = value.get_params()
            params[renames.get(key, key)] = value
        return params

