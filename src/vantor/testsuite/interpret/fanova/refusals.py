"""The refusal of a tree model too deep to interpret, shared by every tree interpretation."""


class DepthRefusal(ValueError):
    """A depth refusal, knowing the interpretation the refit would give (`interpreter_class`):
    an operation that interpretation lacks is refused as unsupported instead, since no refit
    would lead to it. `limit`, `depth` and `key` are the refused setting, read by a model that
    holds the refused one as a part and refuses in its own name."""

    def __init__(self, interpreter_class, text, message=None, depth=None, key="max_depth"):
        super().__init__(text)
        self.interpreter_class = interpreter_class
        self.message, self.depth, self.key = message, depth, key


def _who(model):
    name = getattr(model, "name", None)
    return f"{name!r} ({type(model).__name__})" if name is not None else type(model).__name__


def depth_refusal(message, model, depth, key="max_depth", part_of=None, interpreter_class=None):
    """The refusal of a tree model too deep to interpret: the limit, then the model, its setting
    and what works instead.

    `part_of` is the model the user fitted when `model` is one of its parts (a mixture's
    expert): the refusal names it, the setting it hands its parts and its interpretation
    (`interpreter_class`), since that model is the one to refit.
    """
    limit = message.rstrip(".").rsplit(" ", 1)[-1]
    setting = "no depth limit" if depth is None else f"{key}={depth}"
    if interpreter_class is None:
        from vantor.testsuite.interpret.fanova.base import InterpretFANOVA as interpreter_class
    if part_of is None:
        subject = f"The model {_who(model)} has {setting}, and its effects are read from trees"
        remedy = f"Refit it with {key}={limit} (or less) to interpret it"
    else:
        subject = (f"The experts of the model {_who(part_of)} are {type(model).__name__} models with {setting}, "
                   f"and their effects are read from trees")
        remedy = f"Refit {_who(part_of)} with {key}={limit} (or less), which it hands its experts, to interpret it"
    return DepthRefusal(interpreter_class,
        f"{message} {subject} of depth {limit} at most. {remedy}; the explain_* explainers "
        "(explain_pfi, explain_pdp, explain_ale, explain_shap, explain_lime) and the diagnose_* tests work "
        "at any depth.", message=message, depth=depth, key=key,
    )
