"""Axis-limit rounding, axis-info merging and grid-relative layout helpers."""

from __future__ import annotations

import contextlib
import decimal
import functools
import gc
import math
import sys

import numpy as np

from lumeplot.plot.config import DEFAULT_MARGIN_WIDTH

__all__ = [
    "get_decimal_length",
    "get_integer_length",
    "auto_round",
    "auto_round_num_by_bound",
    "auto_bound",
    "auto_round_num",
    "auto_lim",
    "lim_of_extremes",
    "lims_of_extremes",
    "combine_axis",
    "combined_value_lims",
    "calculate_gridrelated_margin",
    "get_ax_grid_property",
    "get_relative_left",
    "get_itemheight",
    "without_gc_pauses",
]

_MAX_ROUND_NUM = 10
# a zero entry of an array is rounded in this value's place so that no
# logarithm of zero is taken
_ZERO_STAND_IN = 1e-10
# The most decimals whose power of ten is a float: a subnormal value's significant digits lie
# further out, and are rounded on the value's exact decimal form instead (`_decimal_round`).
_MAX_SCALED_DECIMALS = 308


# ---------------------------------------------------------------- rounding


def _round_to(value, decimals):
    """Round half to even at ``decimals`` places; NaN and infinities pass."""
    if not math.isfinite(value):
        return value
    if decimals > _MAX_SCALED_DECIMALS:
        return _decimal_round(value, decimals)
    scale = 10.0 ** decimals
    scaled = value * scale
    if not math.isfinite(scaled):
        return float(np.round(scaled) / scale)
    # Python's rounding of a float to a whole number is NumPy's (half to even, exact), but for
    # the sign of a zero, which NumPy keeps.
    return math.copysign(float(round(scaled)), scaled) / scale


def _decimal_round(value, decimals, rounding=decimal.ROUND_HALF_EVEN):
    """``value`` rounded at ``decimals`` places (half to even, or `rounding`) on its exact decimal
    form: for decimals whose power of ten is past the largest float (subnormal values)."""
    with decimal.localcontext() as context:
        context.prec = 1000
        step = decimal.Decimal(1).scaleb(-decimals)
        return math.copysign(float(decimal.Decimal(value).quantize(step, rounding=rounding)), value)


def _significant_decimals(value, n):
    if not math.isfinite(value):
        return 0
    return max(0, n - 1 - math.floor(math.log10(abs(value))))


def get_decimal_length(x) -> int:
    """Return the number of characters after the point in the text of ``x``.

    An exponent part counts as well (``1.5e-05`` gives 5).
    """
    parts = str(x).split(".")
    return 0 if len(parts) == 1 else len(parts[-1])


def get_integer_length(x) -> int:
    """Return the number of characters before the point in the text of ``x``, sign excluded."""
    head = str(x).split(".")[0]
    return len(head) - 1 if "-" in head else len(head)


def auto_round(x, n):
    """Round a number, list or array to ``n`` significant digits.

    Parameters
    ----------
    x : float, list, numpy.ndarray, str or None
        Text and None are returned unchanged.
    n : int
        Number of significant digits; whole-number parts are never cut.

    Returns
    -------
    float or numpy.ndarray
        The rounded value, or a new array with each entry rounded.
    """
    if x is None or isinstance(x, str):
        return x
    if isinstance(x, float):
        if x == 0:
            return 0.0
        return _round_to(x, _significant_decimals(x, n))
    if isinstance(x, list):
        x = np.array(x)
    if not isinstance(x, np.ndarray):
        raise TypeError(f"auto_round expects a float, list or array, got {type(x).__name__}")
    return _round_array(x, n)


def _round_array(values, n):
    flat = values.ravel()
    decimals = np.array([max(0, n + 1) if v == 0 else _significant_decimals(float(v), n) for v in flat], dtype=int)
    if np.issubdtype(values.dtype, np.integer):
        # whole numbers have nothing to round; keep their integer kind
        return values.copy()
    far = decimals > _MAX_SCALED_DECIMALS
    scale = np.power(10.0, np.where(far, 0, decimals)).reshape(values.shape)
    stand_in = np.where(values == 0, _ZERO_STAND_IN, values)
    with np.errstate(invalid="ignore"):
        rounded = np.round(stand_in * scale) / scale
    if far.any():
        rounded = rounded.ravel()
        rounded[far] = [_decimal_round(float(flat[i]), int(decimals[i])) for i in np.flatnonzero(far)]
        rounded = rounded.reshape(values.shape)
    # zeros stay zero whatever the digit count
    rounded = np.where(values == 0, 0.0, rounded)
    return np.where(np.isfinite(values), rounded, values)


def auto_round_num_by_bound(bound, keep_original=False) -> int:
    """Return the number of digits that suits a margin ``bound``.

    Parameters
    ----------
    bound : float
        Margin of a range (non-negative).
    keep_original : bool, default False
        When false the count is capped at 4.
    """
    if bound == 0:
        return 4
    log_bound = math.log10(bound)
    if log_bound > 1:
        return 0
    if log_bound > 0:
        return 1
    count = math.trunc(-log_bound) + 1
    return count if keep_original else min(4, count)


def auto_bound(max_, min_):
    """Return the margin that widens the range ``min_`` to ``max_`` on each side."""
    distance = max_ - min_
    if distance == 0 or math.isnan(distance):
        if abs(min_) >= 1:
            t = abs(math.trunc(max_ * 0.1))
            return t if t > 0 else 1
        if min_ == 0 or math.isnan(min_):
            return 0.1
        return abs(0.1 * max_)
    return 0.1 * distance


def _as_floats(x):
    if isinstance(x, list):
        x = np.array(x)
    # Only read: an array of floats already is taken as it is, not copied.
    return np.asarray(x).astype(float, copy=False)


def _extremes(values):
    # The reductions `np.nanmax` and `np.nanmin` take on an array of floats, without their checks;
    # all-NaN data keeps NaN extremes without a warning.
    if values.size == 0:
        raise ValueError("cannot take the extremes of empty data")
    highest = float(np.fmax.reduce(values, axis=None))
    if math.isnan(highest):
        return math.nan, math.nan
    return highest, float(np.fmin.reduce(values, axis=None))


def auto_round_num(x, keep_original=False):
    """Return the number of decimals that suits the values ``x``.

    Parameters
    ----------
    x : list, numpy.ndarray or column
        Values convertible to floats; NaN is skipped.
    keep_original : bool, default False
        When false the count is capped at 4.

    Returns
    -------
    int or None
        None when ``x`` is not numeric.
    """
    try:
        values = _as_floats(x)
    except Exception:
        return None
    max_, min_ = _extremes(values)
    return auto_round_num_by_bound(auto_bound(max_, min_), keep_original)


def auto_lim(x, round_num=None, from_zero=False):
    """Return readable axis limits ``(lower, upper)`` for the values ``x``.

    The data range is widened by a margin on each side and both ends are
    rounded to ``round_num`` significant digits; digits are added until the
    ends differ (at most up to 11). An end that rounding to the nearest would
    pull inside the data is rounded to more digits instead, so every value
    lies within the limits.

    Parameters
    ----------
    x : list, numpy.ndarray or column
        Values convertible to floats; NaN is skipped.
    round_num : int, optional
        Significant digits; chosen from the margin when omitted.
    from_zero : bool, default False
        Keep the lower limit at or below 0.

    Returns
    -------
    tuple
        ``(lower, upper)``, or ``(None, None)`` when ``x`` is not numeric.
    """
    try:
        values = _as_floats(x)
    except Exception:
        return None, None
    max_, min_ = _extremes(values)
    return lim_of_extremes(max_, min_, round_num, from_zero)


def lim_of_extremes(max_, min_, round_num=None, from_zero=False):
    """`auto_lim` of values whose largest is `max_` and smallest `min_` (floats, NaN when every
    value is NaN), for a caller that has them already."""
    data_max, data_min = max_, min_
    if from_zero:
        min_ = min_ if min_ < 0 else 0
    bound = auto_bound(max_, min_)
    if round_num is None:
        round_num = auto_round_num_by_bound(bound)
    max_, min_ = max_ + bound, min_ - bound
    new_min, new_max = auto_round(float(min_), round_num), auto_round(float(max_), round_num)
    while new_min == new_max:
        round_num += 1
        new_min, new_max = auto_round(float(min_), round_num), auto_round(float(max_), round_num)
        if round_num > _MAX_ROUND_NUM:
            break
    # An end that rounding to the nearest pulls inside the data gets more digits until it holds
    # every value; the widened end itself lies outside the data, so it always does in the end.
    if new_min > data_min:
        new_min = _holding_end(float(min_), round_num, lambda end: end <= data_min)
    if new_max < data_max:
        new_max = _holding_end(float(max_), round_num, lambda end: end >= data_max)
    if from_zero:
        new_min = new_min if not new_min > 0 else 0
    return new_min, new_max


# 10.0 ** k for every k a float scale takes, as `_round_to` raises ten to it.
_POWERS_OF_TEN = np.array([10.0 ** k for k in range(_MAX_SCALED_DECIMALS + 1)])
# A logarithm within this much of a whole number is taken by `math.log10` itself: NumPy's may
# differ from it in the last bits, and its floor then by one.
_NEAR_WHOLE = 1e-9


def _whole_logs(values):
    """(floor of log10 of each of `values`, as ints; where that floor is NumPy's without doubt):
    `values` positive and finite."""
    logs = np.log10(values)
    return np.floor(logs).astype(np.int64), np.abs(logs - np.rint(logs)) > _NEAR_WHOLE


def _rounded_ends(values, digits):
    """(`auto_round` of each of `values` (finite floats) at its count of significant `digits`,
    where it is certain; where so): the same scaling and rounding, one array operation for all."""
    magnitude = np.abs(values)
    with np.errstate(divide="ignore"):
        floors, certain = _whole_logs(magnitude)
    decimals = np.maximum(digits - 1 - floors, 0)
    certain &= (magnitude > 0) & (decimals <= _MAX_SCALED_DECIMALS)
    scale = _POWERS_OF_TEN[np.where(certain, decimals, 0)]
    scaled = values * scale
    certain &= np.isfinite(scaled)
    return np.copysign(np.rint(scaled), scaled) / scale, certain


def lims_of_extremes(highest, lowest, round_num=None):
    """`lim_of_extremes` of many pairs at once: ``highest`` and ``lowest`` arrays of floats, the
    largest and smallest value of each. Returns the lists (lower limits, upper limits) of the
    very floats `lim_of_extremes` gives each pair: the common case (distinct finite extremes whose
    rounded ends differ and hold them) by array operations, any other pair by `lim_of_extremes`
    itself."""
    highest, lowest = np.asarray(highest, dtype=float), np.asarray(lowest, dtype=float)
    with np.errstate(all="ignore"):
        bound = 0.1 * (highest - lowest)
        plain = np.isfinite(bound) & (bound > 0)
        if round_num is None:
            # `auto_round_num_by_bound`, its logarithm checked where a bound lies near a power of ten.
            logs = np.log10(np.where(plain, bound, 1.0))
            plain &= np.abs(logs - np.rint(logs)) > _NEAR_WHOLE
            digits = np.where(logs > 1, 0, np.where(logs > 0, 1, np.minimum(np.trunc(-logs) + 1, 4))).astype(np.int64)
        else:
            digits = np.full(len(bound), round_num, dtype=np.int64)
        upper_end, lower_end = highest + bound, lowest - bound
        lower, lower_certain = _rounded_ends(np.where(plain, lower_end, 1.0), digits)
        upper, upper_certain = _rounded_ends(np.where(plain, upper_end, 1.0), digits)
    # Ends that are one, or would pull inside the values, take more digits: `lim_of_extremes` finds them.
    plain &= lower_certain & upper_certain & (lower != upper) & ~(lower > lowest) & ~(upper < highest)
    lowers, uppers = lower.tolist(), upper.tolist()
    for i in np.flatnonzero(~plain).tolist():
        lowers[i], uppers[i] = lim_of_extremes(float(highest[i]), float(lowest[i]), round_num)
    return lowers, uppers


def combined_value_lims(lowers, uppers):
    """The merged limits `combine_axis` gives records of value axes holding limits only: lists of
    ``(lower, upper)``, one per row of ``lowers`` and ``uppers`` (arrays of shape (merges,
    records), each record's limits), the same floats. The limits taken back to their data and
    rounded afresh come from `lims_of_extremes`; a merged end that rounding pulls inside a record's
    limits is widened as there."""
    lowers, uppers = np.asarray(lowers, dtype=float), np.asarray(uppers, dtype=float)
    inset = (uppers - lowers) / 12
    # The records' limits taken back to their data, each record's lower and upper in turn.
    limits = np.stack([lowers + inset, uppers - inset], axis=2).reshape(lowers.shape[0], 2 * lowers.shape[1])
    finite = np.isfinite(limits).all(axis=1)
    safe = np.where(finite[:, None], limits, 0.0)
    merged_lows, merged_highs = lims_of_extremes(np.fmax.reduce(safe, axis=1), np.fmin.reduce(safe, axis=1),
                                                 round_num=4)
    merged = list(zip(merged_lows, merged_highs))
    # Where no record's limits lie outside the merged ones, `_holding_every_record` keeps them.
    with np.errstate(invalid="ignore"):
        inside = ~finite | (lowers < np.array(merged_lows)[:, None]).any(axis=1) | (
            uppers > np.array(merged_highs)[:, None]).any(axis=1)
    for row in np.flatnonzero(inside).tolist():
        records = [{"axis_type": "value", "lim": lim} for lim in zip(lowers[row].tolist(), uppers[row].tolist())]
        merged[row] = combine_axis(records)["lim"] if not finite[row] else _holding_every_record(merged[row], records)
    return merged


def _holding_end(end, round_num, holds):
    """``end`` rounded to the fewest significant digits above ``round_num`` at which ``holds``."""
    for digits in range(round_num + 1, round_num + 17):
        rounded = auto_round(end, digits)
        if holds(rounded):
            return rounded
    return end


# ---------------------------------------------------------------- axis info


def _collect_axis_info(axis_dict_list):
    limits, categories, is_category = [], [], False
    for record in axis_dict_list:
        if record.get("ignored") is True:
            break
        if "lim" in record:
            lo, hi = record["lim"]
            d = (hi - lo) / 12 if lo is not None and hi is not None else 0
            if lo is not None:
                limits.append(lo + d)
            if hi is not None:
                limits.append(hi - d)
        if record.get("axis_type") == "category":
            is_category = True
            if "data" in record:
                categories.extend(record["data"])
    return limits, categories, is_category


def _holding_every_record(lim, axis_dict_list):
    """The merged limits widened to each record's own limits where rounding pulled them inside.

    The records' limits are taken back to their data before the merge is rounded afresh, and
    that rounding may land inside a record's values (a bar at the edge would be cut): the
    merged minimum is then the lowest record minimum floored, its maximum the highest record
    maximum ceiled, at four significant digits.
    """
    lo, hi = lim
    for record in axis_dict_list:
        if record.get("ignored") is True:
            break
        own_lo, own_hi = record.get("lim") or (None, None)
        if own_lo is not None and lo is not None and own_lo < lo:
            lo = _rounded_outward(own_lo, math.floor)
        if own_hi is not None and hi is not None and own_hi > hi:
            hi = _rounded_outward(own_hi, math.ceil)
    return lo, hi


def _rounded_outward(value, direction, n=4):
    """``value`` rounded to ``n`` significant digits by ``direction`` (floor or ceil), never
    past it inward: a limit that still holds the value it stands for."""
    if not math.isfinite(value) or value == 0:
        return value
    decimals = _significant_decimals(value, n) if abs(value) < 10 ** n else 0
    if decimals > _MAX_SCALED_DECIMALS:
        return _decimal_round(value, decimals, decimal.ROUND_FLOOR if direction is math.floor else decimal.ROUND_CEILING)
    scale = 10.0 ** decimals
    rounded = round(direction(value * scale) / scale, decimals)
    inward = rounded > value if direction is math.floor else rounded < value
    return value if inward else rounded


def _merge_records(axis_dict_list):
    merged = {}
    for record in axis_dict_list:
        if record.get("ignored") is True:
            break
        merged.update(record)
    return merged


def _distinct_categories(categories):
    # Texts that differ already are their own distinct categories in order (NumPy's texts drop
    # trailing NUL characters, so texts ending in one take the way below).
    if all(type(category) is str and not category.endswith("\0") for category in categories) and len(
            set(categories)) == len(categories):
        return list(categories)
    # numpy brings mixed kinds to one common type (numbers and texts become texts)
    common = np.array(categories)
    _, first = np.unique(common, return_index=True)
    # object arrays hold the values themselves, other arrays NumPy scalars
    return [common[i].item() if isinstance(common[i], np.generic) else common[i] for i in sorted(first)]


def combine_axis(axis_dict_list):
    """Merge the axis-info records of several series for one dimension.

    A category record makes the merged axis a category axis with the distinct
    categories of all records in order of first appearance; value limits are
    joined and rounded afresh.  A record marked ``ignored`` ends the merge.

    Parameters
    ----------
    axis_dict_list : list of dict
        Axis-info records in series order; they are not changed.

    Returns
    -------
    dict
        The merged record (empty when there is nothing to merge).
    """
    limits, categories, is_category = _collect_axis_info(axis_dict_list)
    merged = _merge_records(axis_dict_list)
    if limits:
        if merged["axis_type"] != "category":
            merged["lim"] = _holding_every_record(auto_lim(limits, round_num=4), axis_dict_list)
        else:
            merged["lim"] = None
    if is_category:
        merged["axis_type"] = "category"
        if categories:
            merged["data"] = _distinct_categories(categories)
    return merged


# ---------------------------------------------------------------- grid layout


def _whole_percent(text) -> int:
    return math.trunc(float(text.split("%")[0]))


def _side(entry, position):
    return entry[position] if isinstance(entry, dict) else getattr(entry, position)


def calculate_gridrelated_margin(ax, pos, title=None):
    """Return the figure's grid margin on side ``pos`` as a percent text.

    Parameters
    ----------
    ax : Figure
        The figure whose ``grid`` is read.
    pos : {"top", "bottom", "left", "right"}
        The side.
    title : optional
        When given, the margin is read as a whole percent and grows by 1.

    Returns
    -------
    str
        The margin; ``DEFAULT_MARGIN_WIDTH`` when the grid cannot give one.
    """
    try:
        grid = ax.grid
        if isinstance(grid, list):
            margin = f"{min(_whole_percent(entry[pos]) for entry in grid)}%"
        else:
            margin = getattr(grid, pos) if not isinstance(grid, dict) else grid[pos]
    except Exception:
        margin = DEFAULT_MARGIN_WIDTH
    if title is None:
        return margin
    return f"{_whole_percent(margin) + 1}%"


def get_ax_grid_property(grid, position):
    """Return the smallest value of side ``position`` among the grids, as a percent text.

    Parameters
    ----------
    grid : Grid, dict or list
        One grid (component or mapping) or a list of grid mappings.
    position : str
        The side name.
    """
    entries = grid if isinstance(grid, list) else [grid]
    values = []
    for entry in entries:
        value = _side(entry, position)
        values.append(value if value == "auto" else _whole_percent(value))
    if values and all(value == "auto" for value in values):
        # "auto%" could not be read back by get_relative_left
        return "auto"
    return f"{min(values)}%"


def get_relative_left(left, grid_left, grid_right, containlabel=True):
    """Turn a left position across the grid's inner width into one across the chart.

    Parameters
    ----------
    left : str
        Percent text or "auto" (the grid's middle).
    grid_left, grid_right : str
        The grid's margins, percent texts or "auto".
    containlabel : bool, default True
        The grid's left side leaves 5 % for the axis labels.

    Returns
    -------
    str
        Percent text with a decimal point, such as "52.5%".
    """
    gl = 0 if grid_left == "auto" else _whole_percent(grid_left)
    if containlabel:
        gl += 5
    gr = 0 if grid_right == "auto" else _whole_percent(grid_right)
    lv = 50 if left == "auto" else _whole_percent(left)
    q = 100 / lv
    w = (100 - gl - gr) / q
    return f"{float(w + gl)!r}%"


def get_itemheight(height, top=10, bottom=10, with_title=False):
    """Return the pixels of ``height`` left between a top and a bottom margin.

    Parameters
    ----------
    height : float
        Chart height in pixels.
    top, bottom : int or str, default 10
        Margins in percent, as numbers or integer percent texts ("20%").
    with_title : bool, default False
        Leave 20 pixels for a title.
    """
    top = int(top.split("%")[0]) if isinstance(top, str) else top
    bottom = int(bottom.split("%")[0]) if isinstance(bottom, str) else bottom
    room = (100 - (top + bottom)) / 100 * height
    return room - 20 if with_title else room


# ---------------------------------------------------------------- building many objects


# Whether objects the caller froze were seen: the count is not asked for again.
_caller_froze = [False]


def _frozen_by_the_caller():
    # Python 3.12 starts with a few hundred of its own tuples frozen, which are nobody's to keep;
    # a caller's gc.freeze() freezes every tracked object, the interpreter's module table too,
    # which is then in none of the three generations.
    return id(sys.modules) not in map(id, gc.get_objects())


@contextlib.contextmanager
def _collector_paused():
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        # The mappings just built outlive the call (the caller keeps the chart). Left in the
        # youngest generation, the first collection after the call would walk every one of
        # them; freezing and unfreezing moves them to the oldest generation in one step. Objects
        # the caller froze stay frozen: the move is then left out, in this process from then on
        # (counting the frozen objects walks every one of them, milliseconds in a large frozen heap).
        if not _caller_froze[0]:
            if gc.get_freeze_count() and _frozen_by_the_caller():
                _caller_froze[0] = True
            else:
                gc.freeze()
                gc.unfreeze()
        if was_enabled:
            gc.enable()


def without_gc_pauses(func):
    """Run a chart function with the cyclic garbage collector paused.

    Charts of many points build one small mapping per point; every few
    hundred of them the collector would walk all objects built so far, which
    costs several times the building itself. Those mappings hold no cycles,
    so nothing is lost by collecting after the call instead.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        with _collector_paused():
            return func(*args, **kwargs)

    return wrapper
