"""The result type of every test, analysis and interpretation, with its chart display and export."""

import copy
import html
import warnings

import numpy as np

from vantor.utils.collector import collector_paused


# The charting package loads with the first chart shown or saved: a result made and never drawn
# (a data set loaded, a table read) does not wait for it.
def lumeplot_plot(options, **kwargs):
    """The charting package's `lumeplot_plot`."""
    from lumeplot.render.utils import lumeplot_plot as plot

    return plot(options, **kwargs)


def lumeplot_save(options, **kwargs):
    """The charting package's `lumeplot_save`."""
    from lumeplot.render.utils import lumeplot_save as save

    return save(options, **kwargs)


_INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."

_FRAME = (
    '<iframe srcdoc="{doc}" style="width:100%;max-width:{w}px;height:{h}px;border:none;'
    'overflow:hidden;margin:0.5em 0;" loading="lazy"></iframe>'
)


def _is_chart(value):
    return "chart_id" in value


def _child_path(parent, key):
    """Key path of an entry under a mapping whose own path is `parent`; None: skip the entry."""
    if parent is None:
        return key
    if isinstance(parent, (str, int, float)):
        return (parent, key)
    if isinstance(parent, tuple):
        return parent + (key,)
    return _SKIP


_SKIP = object()


def _flatten_options(options, parent_key=None):
    """Yield (key path, option tree) for every chart inside `options`, depth first.

    Parameters
    ----------
    options : None, dict
        One option tree (a mapping with "chart_id") or a nested mapping of them.
    parent_key : None, str, int, float or tuple
        The key path of `options` inside the outer mapping.
    """
    if options is None:
        yield None, None
        return
    if _is_chart(options):
        yield None, options
        return
    for key, value in options.items():
        if value is None:
            continue
        path = _child_path(parent_key, key)
        if path is _SKIP:
            continue
        if _is_chart(value):
            yield path, value
        else:
            yield from _flatten_options(value, parent_key=path)


def _wrap_in_iframe(htmlstr, width_px, height_px):
    """Put one chart page into a frame of its own, so pages shown together do not clash.

    Parameters
    ----------
    htmlstr : str
        The page text.
    width_px, height_px : int or float
        The chart's size in pixels; the frame adds room for its margins.

    Returns
    -------
    str
        The frame, or `htmlstr` unchanged when it is no page or is already framed.
    """
    if not isinstance(htmlstr, str) or "<" not in htmlstr:
        return htmlstr
    if htmlstr.lstrip()[:7].lower() == "<iframe":
        return htmlstr
    return _FRAME.format(doc=html.escape(htmlstr, quote=True), w=str(width_px + 40), h=str(height_px + 60))


def _file_suffix(path):
    if path is None:
        return ""
    if isinstance(path, str):
        parts = [path]
    elif isinstance(path, tuple):
        parts = list(path)
    else:
        raise ValueError("Invalid key type")
    # Key paths carry data-derived names (feature names, say); a separator in them must not
    # move the file out of the folder the caller chose.
    return "-" + "-".join(parts).replace("/", "_").replace("\\", "_")


def _distinct_names(names):
    """Keep the first of equal names; give each later one a free "-2", "-3", ... suffix."""
    taken = set(names)
    seen = set()
    result = []
    for name in names:
        if name in seen:
            number = 2
            while f"{name}-{number}" in taken:
                number += 1
            name = f"{name}-{number}"
            taken.add(name)
        seen.add(name)
        result.append(name)
    return result


def _own_copy(tree):
    """Copy an option tree down to what `plot` and `plot_save` rewrite: its size, its toolbox's
    pop-up switch and the categories of its y axes. A deep copy of the whole tree would copy
    every data point of every chart at each call."""
    copied = dict(tree)
    if isinstance(copied.get("toolbox"), dict):
        copied["toolbox"] = dict(copied["toolbox"])
    if isinstance(copied.get("yAxis"), list):
        copied["yAxis"] = [dict(axis) if isinstance(axis, dict) else axis for axis in copied["yAxis"]]
    return copied


# Values that no caller can change in place: handed out as they are.
_ATOMS = frozenset({int, float, complex, bool, str, bytes, type(None)})


def _handed_value(value):
    """`value` as a caller gets it: its mappings, lists and tuples copied down to the leaves,
    its arrays as read-only views and its frames and series as pandas objects of their own
    over read-only columns, so that nothing written into it reaches the result's own.
    Anything else (a number, a text, a fitted object) is handed out as it is."""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if isinstance(value, dict):
        copied = copy.copy(value)
        for key, item in value.items():
            if type(item) not in _ATOMS:
                copied[key] = _handed_value(item)
        return copied
    if isinstance(value, list):
        if all(type(item) in _ATOMS for item in value):
            return copy.copy(value)
        copied = copy.copy(value)
        copied[:] = [_handed_value(item) for item in value]
        return copied
    if kind is tuple:
        return tuple(_handed_value(item) for item in value)
    if isinstance(value, np.ndarray):
        # A read-only view: the array itself may be a model's or the data set's, left as it is.
        view = value.view()
        view.flags.writeable = False
        return view
    if kind.__module__.startswith("pandas"):
        from vantor.utils.adapters.pandas_parts import handed_frame, hold_read_only, is_frame

        if is_frame(value):
            return handed_frame(hold_read_only(value))
        if hasattr(value, "copy") and hasattr(value, "index"):  # a series
            return value.copy(deep=True)
    return value


class ListedOnRead:
    """A result's value kept in arrays until it is first read.

    A test's per-row record (a prediction per row and repeat, every evaluated row's inputs) is
    lists of Python numbers, four times the size of the arrays they come from, and a suite keeps
    every result it makes. Such a result holds `build` and its arrays instead, and the value is
    made, once, when `ValidationResult.value` is first read: a result whose value nobody reads
    holds only the arrays. `build` is a module-level function, so the result still pickles.
    """

    def __init__(self, build, *parts):
        self.build = build
        self.parts = parts

    def value(self):
        # Lists of every row: made with the collector paused, which would otherwise walk the
        # growing heap again and again (see `collector_paused`).
        with collector_paused():
            return self.build(*self.parts)


class ValidationResult:
    """The outcome of a test, analysis or interpretation.

    Parameters
    ----------
    key : str
        The result's name, as a rule the operation that made it; the default base name of
        saved images.
    data : str, optional
        Name of the data set the result was computed on.
    model : str or list of str, optional
        Name of the model, or the names of the compared models.
    inputs : dict, optional
        The arguments of the call that made the result.
    value : object, optional
        The raw numbers of the result; a `ListedOnRead` is made into them when first read.
    table : pandas.DataFrame or dict of DataFrame, optional
        The tables shown to the user.
    func : callable, optional
        A function the result carries (the decision function of an outlier detector).
    options : dict, optional
        One chart option tree (a mapping with "chart_id") or a nested mapping of them, whose
        key paths name the charts.
    """

    def __init__(self, key, data=None, model=None, inputs=None, value=None, table=None, func=None, options=None):
        self.key = key
        self.data = data
        self.model = model
        self.inputs = inputs
        self.value = value
        self.table = table
        self.func = func
        self.options = options

    @property
    def value(self):
        """The raw numbers of the result, as a copy of the caller's own: a number changed in
        it changes neither the result, nor a memoised call's next answer, nor what a
        registration stores (its arrays and frames are read-only views, not copies)."""
        value = self._value
        if isinstance(value, ListedOnRead):
            value = self._value = value.value()
        return _handed_value(value)

    @value.setter
    def value(self, value):
        self._value = value

    def __setstate__(self, state):
        # A result pickled before its value was a property kept it under the plain name.
        if "value" in state:
            state["_value"] = state.pop("value")
        self.__dict__.update(state)

    def get_figure_names(self):
        """Return the key paths of all charts in `options`, in display order.

        Returns
        -------
        list
            None for a single chart, a key for a chart directly under the outer mapping, a
            tuple of keys below that.
        """
        if self.options is None:
            return []
        return [path for path, tree in _flatten_options(self.options) if tree is not None]

    def _select(self, name):
        """The (key path, tree) of the charts selected by `name`; each tree a copy that showing
        and saving may rewrite (see `_own_copy`), its series and data shared with `options`."""
        selection = self.options
        if name is None:
            pass
        elif isinstance(name, list):
            for element in name:
                selection = selection[element]
        elif name in selection:
            selection = selection[name]
        elif isinstance(name, tuple):
            for element in name:
                selection = selection[element]
        else:
            raise ValueError(_INVALID_NAME)
        return [(path, None if tree is None else _own_copy(tree)) for path, tree in _flatten_options(selection)]

    def plot(self, name=None, figsize=(6, 6), display=False, n_bars=None, popup=True):
        """Show the selected charts, each in its own frame, as one notebook output.

        Parameters
        ----------
        name : None, str, int, float, tuple or list
            The chart or group of charts to show (see `get_figure_names`); None shows all.
        figsize : tuple, default (6, 6)
            Width and height in units of 100 pixels.
        display : bool, default False
            Whether to show the output at once as well as return it.
        n_bars : int, optional
            Keep only this many categories (the last ones) of bar charts.
        popup : bool, default True
            False switches the toolbox's pop-up off.

        Returns
        -------
        IPython.display.HTML or None
            None when the result has no charts.

        Raises
        ------
        ValueError
            For a name that selects nothing; a key path with a missing element raises the
            mapping's KeyError.
        """
        if self.options is None:
            return None
        width, height = figsize[0] * 100, figsize[1] * 100
        output = ""
        for _, tree in self._select(name):
            if tree is None:
                continue
            if n_bars is not None:
                for series in tree["series"]:
                    if series.get("type") == "bar":
                        tree = self._bar_plot_setting(tree, n_bars)
                        break
            tree["figsize"] = {"width": width, "height": height}
            if not popup:
                tree["toolbox"]["popup"] = False
            page = lumeplot_plot(tree, return_html=True, silent=True)
            if tree.get("link_id") is None:
                page = _wrap_in_iframe(page, width, height)
            output += page
        # IPython is imported by the first chart shown, not by everything that makes a result.
        from IPython.display import HTML
        from IPython.display import display as ipython_display

        with warnings.catch_warnings():
            # IPython suggests its IFrame class for any output that opens with a frame; the
            # frames here are wanted.
            warnings.filterwarnings("ignore", message="Consider using IPython.display.IFrame")
            result = HTML(output)
        if display:
            ipython_display(result)
        return result

    def plot_save(self, name=None, figsize=(6, 6), file_name=None, format="png"):
        """Write each selected chart to a file of its own.

        Files are named from the base path and the chart's key path joined with "-"; a chart
        whose name equals an earlier one's gets "-2" (then "-3", ...) added, so no chart of
        the call overwrites another.

        Parameters
        ----------
        name : None, str, int, float, tuple or list
            The chart or group of charts to save (see `get_figure_names`); None saves all.
        figsize : tuple, default (6, 6)
            Width and height in units of 100 pixels.
        file_name : str, optional
            Base path; folders are separated by "/". None gives "images/" and the result's key.
        format : {"png", "html"}, default "png"
            The file kind.

        Raises
        ------
        ValueError
            For a name that selects nothing, a chart named by a number (no file name can be
            made from it) or an unknown format.
        RuntimeError
            When a PNG export fails; charts saved before it stay written.
        """
        if self.options is None:
            return None
        if file_name is None:
            folder, base = "images/", self.key
        else:
            cut = file_name.rfind("/") + 1
            folder, base = file_name[:cut], file_name[cut:]
        # Naming every chart first fails an unnameable chart before anything is written.
        charts = [(tree, folder + base + _file_suffix(path)) for path, tree in self._select(name) if tree is not None]
        paths = _distinct_names([path for _, path in charts])
        for (tree, _), path in zip(charts, paths):
            tree["figsize"] = {"width": figsize[0] * 100, "height": figsize[1] * 100}
            lumeplot_save(tree, file_name=path, format=format)
        return None

    @staticmethod
    def _bar_plot_setting(options, n_bars):
        """Keep the last `n_bars` categories of each category y axis of one tree, in place."""
        for axis in options["yAxis"]:
            if axis.get("type") == "category":
                categories = axis["data"]
                kept = min(n_bars, len(categories))
                axis["data"] = categories[-kept:]
        return options


_COPIED_FIELDS = ("key", "data", "model", "inputs", "table", "func", "options")


def copy_with(result, **replaced):
    """A deep copy of `result` whose fields named in `replaced` are the objects given (neither
    they nor the fields they replace are copied).

    The value is shared, not copied: a result hands out a copy of its value at every read
    (`ValidationResult.value`), so neither result can change the other's, and a test's per-row
    value would take longer to copy than the rest of a dashboard update.
    """
    fields = {name: replaced[name] if name in replaced else copy.deepcopy(getattr(result, name))
              for name in _COPIED_FIELDS}
    fields["value"] = replaced["value"] if "value" in replaced else result._value
    return ValidationResult(**fields)
