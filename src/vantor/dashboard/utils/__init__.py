"""Helpers of the dashboard that stand apart from the panels: the standalone HTML report."""


def hide_overflow(options):
    """Give the chart page of `options` no scroll bars. The page style is replaced by a new
    mapping: a figure hands out its default style itself, shared by every figure."""
    options["style"] = {**(options.get("style") or {}), "overflow": "hidden"}
    return options
