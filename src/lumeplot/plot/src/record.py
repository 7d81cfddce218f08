"""Declarative option records.

Every option component of a chart (and every chart series) is a record: a
class whose settings are listed once, declaratively, and from which one
mechanism derives the constructor and the option mapping.

Declaring a record
------------------
Subclass :class:`Record` and list the fields in ``fields``.  Their order is
both the storage order and the constructor order unless ``key_order`` or
``param_order`` says otherwise.  Each entry is ``(param, key, default)`` or, when the stored key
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
    Stored keys that lead the storage order, when that order differs from
    the field order; keys it does not name follow in field order.
``param_order``
    Constructor parameters in their order, when that order differs from the
    field order.  A field left out of it is no parameter: it is stored with
    its default.  A subclass that does not declare it takes its parent's
    parameters followed by its own new fields.

Subclasses inherit the parent's fields.  An entry whose parameter name is
already declared by a parent re-defaults that field in its place; a
three-item entry whose stored key is already declared replaces that field
(renaming its parameter) in its place; any other entry is appended.  A
record that must convert or route its values overrides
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
# Types of the values that go into an option mapping as they are (no `get_params` of theirs).
_PLAIN = frozenset((str, int, float, bool, list, dict, tuple))
_FORMS = ("expanding", "plain", "slots", "renaming")
# Values a deep copy hands back as they are.
_SCALARS = frozenset((str, int, float, bool, type(None)))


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


def _find(fields: list[Field], new: Field, by_key: bool):
    for i, f in enumerate(fields):
        if f.param == new.param:
            return i
    if by_key:
        for i, f in enumerate(fields):
            if f.key == new.key:
                return i
    return None


def _merge_fields(inherited: tuple[Field, ...], declared) -> tuple[Field, ...]:
    fields = list(inherited)
    for entry in declared:
        new = _as_field(entry)
        explicit_key = len(entry) == 3
        i = _find(fields, new, by_key=explicit_key)
        if i is None:
            fields.append(new)
            continue
        # a re-default keeps the inherited stored key
        fields[i] = new if explicit_key else new._replace(key=fields[i].key)
    return tuple(fields)


def field_names(fields, skip=()) -> tuple[str, ...]:
    """Return the parameter names of declared ``fields`` minus ``skip``."""
    return tuple(entry[0] for entry in fields if entry[0] not in skip)


def _fresh(value):
    # list and mapping defaults must not be shared between instances
    return copy.deepcopy(value) if isinstance(value, (list, dict, set)) else value


def _signature(fields) -> inspect.Signature:
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    params = [inspect.Parameter("self", kind)]
    params += [inspect.Parameter(f.param, kind, default=f.default) for f in fields]
    return inspect.Signature(params)


def _resolve_param_order(cls, inherited_fields) -> tuple[str, ...] | None:
    """Return the constructor order, or None when it is the field order."""
    names = {f.param for f in cls._fields}
    declared = cls.__dict__.get("param_order")
    if declared is not None:
        unknown = [p for p in declared if p not in names]
        if unknown:
            raise TypeError(f"{cls.__name__}.param_order names no field: {unknown}")
        return tuple(declared)
    if cls._param_order is None:
        return None
    known = {f.param for f in inherited_fields}
    kept = tuple(p for p in cls._param_order if p in names)
    return kept + tuple(f.param for f in cls._fields if f.param not in known)


def _constructor_fields(cls) -> list[Field]:
    if cls._param_order is None:
        return list(cls._fields)
    by_param = {f.param: f for f in cls._fields}
    return [by_param[p] for p in cls._param_order]


def _default_copier(default):
    """The call that gives each instance its own copy of a list, mapping or set default: a plain
    copy where the default holds only immutable scalars (what a deep copy gives then), else
    `copy.deepcopy`."""
    values = default.values() if isinstance(default, dict) else default
    if type(default) in (list, dict, set) and all(type(value) in _SCALARS for value in values):
        return type(default)
    return copy.deepcopy


def _leading(values: dict, key_order: tuple, leading: frozenset) -> dict:
    """`values` with the keys of `key_order` first, in that order, and the others after them
    in their own order."""
    first = [k for k in key_order if k in values]
    return {k: values[k] for k in first + [k for k in values if k not in leading]}


def _make_init(cls):
    constructor_fields = _constructor_fields(cls)
    sig = _signature(constructor_fields)
    names = tuple(f.param for f in constructor_fields)
    known = frozenset(names)
    # The stored values of a call that gives nothing, in field order, and the fields whose
    # defaults each instance gets a copy of; given values then take their fields' places.
    defaults = {f.key: f.default for f in cls._fields}
    key_of = {f.param: f.key for f in cls._fields}
    copied = tuple((f.param, f.key, _default_copier(f.default), f.default) for f in cls._fields
                   if isinstance(f.default, (list, dict, set)))
    # Fields that share a stored key: the last one's value stands, as field by field.
    shared_keys = len(defaults) != len(cls._fields)
    # A record that stores its values as they come (no `_prepare` or `_store` of its own) stores
    # exactly the keys of `defaults`: their stored order is known now, and each instance starts
    # from it, its given values taking their keys' places.
    stored_as_given = cls._prepare is Record._prepare and cls._store is Record._store and not shared_keys
    template = defaults
    if stored_as_given and cls.key_order is not None:
        template = _leading(defaults, cls.key_order, frozenset(cls.key_order))
    renaming_table = getattr(cls, RENAMING_TABLE, None)
    # Every parameter stored under its own name: given values go in as they come.
    own_names = all(f.param == f.key for f in cls._fields)

    def __init__(self, *args, **kwargs):
        # Charts build many records, and binding to the signature is most of the cost of
        # each: a call that is plainly well formed maps its arguments directly, any other
        # goes through the signature, which raises the usual TypeError.
        well_formed = (
            len(args) <= len(names)
            and known.issuperset(kwargs)
            and (not args or kwargs.keys().isdisjoint(names[: len(args)]))
        )
        if well_formed and not args:
            given = kwargs
        elif well_formed:
            given = dict(zip(names, args))
            given.update(kwargs)
        else:
            given = sig.bind(self, *args, **kwargs).arguments
        if shared_keys:
            values = {
                f.key: given[f.param] if f.param in given else _fresh(f.default)
                for f in cls._fields
            }
        else:
            values = dict(template)
            if own_names and well_formed:
                values.update(given)
            else:
                for param, value in given.items():
                    if param in key_of:
                        values[key_of[param]] = value
            for param, key, fresh, default in copied:
                if param not in given:
                    values[key] = fresh(default)
        if not stored_as_given:
            self._store(self._prepare(values))
            return
        # What `_store` does, its order already taken.
        self.__dict__.update(values)
        if renaming_table is not None:
            setattr(self, RENAMING_TABLE, dict(renaming_table))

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
    _param_order: ClassVar[tuple[str, ...] | None] = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.form not in _FORMS:
            raise TypeError(f"{cls.__name__}.form must be one of {_FORMS}, got {cls.form!r}")
        own = cls.__dict__
        inherited_fields = cls._fields
        cls._fields = _merge_fields(inherited_fields, own.get("fields", ()))
        cls._param_order = _resolve_param_order(cls, inherited_fields)
        if "__init__" not in cls.__dict__:
            cls.__init__ = _make_init(cls)

    def _prepare(self, values: dict[str, Any]) -> dict[str, Any]:
        """Return the settings to store, keyed by stored key, in field order.

        Override to convert or route values; the default keeps them as given.
        """
        return values

    def _store(self, values: dict[str, Any]) -> None:
        if self.key_order is not None:
            values = _leading(values, self.key_order, frozenset(self.key_order))
        # The attribute store itself (no record sets its fields another way): a held name keeps
        # its place, a new one goes last, as one assignment after another.
        self.__dict__.update(values)
        table = getattr(type(self), RENAMING_TABLE, None)
        if table is not None:
            setattr(self, RENAMING_TABLE, dict(table))

    def get_params(self) -> dict[str, Any]:
        """Return a new option mapping of the settings that are not None.

        Returns
        -------
        dict
            Stored key (or renamed key) to value, in storage order; nested
            records are replaced by their own mappings as the class's form
            says, lists and mappings are passed unchanged.
        """
        stored = vars(self)
        form = self.form
        if form == "plain":
            return {key: value for key, value in stored.items() if value is not None and key != RENAMING_TABLE}
        slots = self.slots if form == "slots" else None
        renames = (stored.get(RENAMING_TABLE) or {}) if form == "renaming" else None
        params = {}
        for key, value in stored.items():
            if value is None or key == RENAMING_TABLE:
                continue
            if (type(value) not in _PLAIN and hasattr(value, "get_params")
                    and (slots is None or key in slots)):
                value = value.get_params()
            params[key if renames is None else renames.get(key, key)] = value
        return params
