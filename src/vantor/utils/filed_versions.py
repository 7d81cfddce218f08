"""The registered versions a data set and a model stand for, and the versions a result was made from.

A data set loaded from the tracking store, or registered there, is that version of its name
while it stays in the state it was loaded or registered in; a model loaded or registered by
the zoo likewise. Each such moment notes the object's state token (`vantor.utils.state`)
beside the object, never in it (its copies, pickles and files stay as they were). A result
made by the test suite notes the tokens of the data set and model it was made from; the
versions it lists are those whose noted state is the very state it was made from. A data set
changed since (split anew, prepared, loaded again with another version) or never registered
gives no version: a version is told only where the result was made from exactly that one.
"""

import weakref

from vantor.utils.state import dataset_token, filed_as, model_token, note_filed, suite_token

# Result -> ((data set, its token, its version), [(model, its token, its version)], whether a
# list of models) at the result's making; the objects by weak reference (None where one cannot
# be referred to so), each version None where the object was no registered version then.
_made = weakref.WeakKeyDictionary()


def note_model_filed(model, name, version):
    """`model`, in its state now, is version `version` of the registered model `name`."""
    note_filed(model, model_token(model), name, version)


def dataset_filed_now(dataset):
    """Whether `dataset` is still in the state it was last loaded or registered in."""
    return filed_as(dataset, dataset_token(dataset)) is not None


def _weak(obj):
    try:
        return weakref.ref(obj)
    except TypeError:
        return None


def note_made(result, dataset, model, state=None):
    """Note the data set and model (or list of models) `result` is being made from, in their state now
    (nothing for what is no `ValidationResult`).

    `state`, where given, is their joint state as `vantor.utils.state.suite_token` read it for
    this very result (a memo's check just before making it), which is then not read again."""
    from vantor.utils.results import ValidationResult

    if not isinstance(result, ValidationResult):
        return
    models = list(model) if isinstance(model, (list, tuple)) else [model]
    if state is None:
        state = suite_token(dataset, model)
    data = (_weak(dataset), state[0])
    data += (_version(*data),)
    made = [(_weak(one), token) for one, token in zip(models, state[1:])]
    made = [found + (_version(*found),) for found in made]
    entry = (data, made, isinstance(model, (list, tuple)))
    try:
        _made[result] = entry
    except TypeError:
        pass


def _version(ref, token):
    """(register name, version) of the object `ref` refers to, where its state was `token` when it
    was loaded or registered; None otherwise."""
    obj = None if ref is None else ref()
    return None if obj is None else filed_as(obj, token)


def made_from(result):
    """What `result` was made from: "data", "data_version", "model", "model_version".

    A registered version is told only where the result was made from the data set (model) in
    the state it was loaded or registered in; elsewhere the name the result carries and no
    version. A comparison gives a list of names and one of versions, one per model.
    """
    names = {"data": getattr(result, "data", None), "model": getattr(result, "model", None)}
    try:
        entry = _made.get(result)
    except TypeError:
        entry = None
    if entry is None:
        models = names["model"]
        versions = [None] * len(models) if isinstance(models, (list, tuple)) else None
        return {"data": _text(names["data"]), "data_version": None, "model": _texts(models),
                "model_version": versions}
    data, made, listed = entry
    # The version each was at the making; else the version it was registered as later, in the
    # very state the result was made from.
    data = data[2] or _version(data[0], data[1])
    models = [found[2] or _version(found[0], found[1]) for found in made]
    shown = names["model"] if isinstance(names["model"], (list, tuple)) else [names["model"]]
    model_names = [found[0] if found is not None else (_text(shown[i]) if i < len(shown) else None)
                   for i, found in enumerate(models)]
    model_versions = [None if found is None else found[1] for found in models]
    return {
        "data": data[0] if data is not None else _text(names["data"]),
        "data_version": None if data is None else data[1],
        "model": model_names if listed else model_names[0],
        "model_version": model_versions if listed else model_versions[0],
    }


def _text(value):
    return None if value is None else str(value)


def _texts(value):
    if isinstance(value, (list, tuple)):
        return [_text(one) for one in value]
    return _text(value)
