"""pandas' private parts the package builds on: the storage under a frame's columns.

A data set tells that a frame it holds changed without reading its rows: by the identity of
the frame's block manager, its axes and the arrays under its column blocks, and by holding
those arrays read-only so that no write lands in them unseen. Under copy-on-write (pandas 3,
or pandas 2 told to) pandas copies a block that another frame shares before it writes into it,
whatever its flags: a frame held read-only first gets blocks of its own. A registered frame's
columns are parsed straight into the arrays that become its blocks.

Text columns on either pandas major are told here too: pandas 2 keeps text in object columns;
pandas 3 (and pandas 2.3 told to infer it) gives text its ``str`` dtype, whose missing value is
NaN and which NumPy's dtype checks do not know. Code that asks whether a column holds text, or
that hands texts to a library expecting objects, asks here.
"""

import numpy as np
import pandas as pd
from pandas.api.extensions import no_default

from vantor.utils.adapters import part_changed

# Where pandas' extension arrays keep their values: NumPy arrays for categorical codes, masked
# and string arrays, an immutable Arrow array that a write replaces.
_EXTENSION_STORAGE = ("_ndarray", "_data", "_mask", "_pa_array")


def _storage_names(values):
    """The names of the arrays an extension array keeps its values in. An Arrow-backed array's
    `_data` is a deprecated alias of its `_pa_array` (reading it warns), so it is not read."""
    arrow = hasattr(values, "_pa_array")
    return [name for name in _EXTENSION_STORAGE
            if not (arrow and name == "_data") and hasattr(values, name)]


def is_frame(value):
    """Whether `value` is a pandas frame."""
    return isinstance(value, pd.DataFrame)


def _blocks(frame):
    try:
        manager = frame._mgr
        return manager, tuple(block.values for block in manager.blocks)
    except AttributeError as error:
        raise part_changed("pandas", "DataFrame._mgr.blocks", error) from None


def frame_storage(frame):
    """The objects that hold `frame`'s labels and values, in a fixed order: its block manager,
    index and columns, then each column block's array (an extension array followed by the
    arrays it keeps its values in)."""
    manager, arrays = _blocks(frame)
    held = [manager, frame.index, frame.columns]
    for values in arrays:
        held.append(values)
        if not isinstance(values, np.ndarray):
            held.extend(getattr(values, name) for name in _storage_names(values))
    return held


def _major():
    return int(pd.__version__.split(".")[0])


def copy_on_write():
    """Whether pandas copies shared column storage before a write (always from pandas 3 on)."""
    return _major() >= 3 or pd.get_option("mode.copy_on_write") is True


def _is_arrow(array):
    return type(array).__module__.split(".")[0] == "pyarrow"


def _mark_read_only(array):
    # From pandas 3 on every extension array carries the mark, which its writes check; pandas 2
    # has none (its extension arrays are held through the NumPy arrays under them).
    if _major() < 3:
        return
    if not hasattr(array, "_readonly"):
        raise part_changed("pandas", f"{type(array).__name__}._readonly (an extension array's read-only mark)",
                           "no such attribute")
    array._readonly = True


def _own_blocks(frame):
    # A block another frame shares would be copied, not refused, at a write: the frame gets
    # copies of its own, as pandas 2 makes them where it copies at once. A block held read-only
    # already (another held frame's, such as a data set sharing another's rows holds) stays
    # shared: no frame writes into it, and a write into a frame over it copies it first.
    try:
        manager = frame._mgr
        if any(block.refs.has_reference() and not _held(block.values) for block in manager.blocks):
            frame._mgr = manager.copy(deep=True)
    except AttributeError as error:
        raise part_changed("pandas", "DataFrame._mgr and Block.refs.has_reference", error) from None


def hold_read_only(frame):
    """Make every array under `frame`'s columns read-only, and return `frame` (anything but a
    frame is returned as it is).

    The NumPy arrays they are views of are made read-only as well, so no write reaches the
    values through another view either; from pandas 3 on, extension arrays are marked read-only
    too (an Arrow text column holds no NumPy array to mark). Arrays pandas
    hands out from the frame (`to_numpy`, `values`, a column's array) are views of these and
    read-only too. Under copy-on-write the frame first gets storage no other frame shares.
    """
    if not is_frame(frame):
        return frame
    if copy_on_write():
        _own_blocks(frame)
    for held in frame_storage(frame)[3:]:
        # An Arrow array under a column is immutable (a write replaces it) and carries no mark.
        if not isinstance(held, np.ndarray) and not _is_arrow(held):
            _mark_read_only(held)
        while isinstance(held, np.ndarray):
            held.flags.writeable = False
            held = held.base
    # pandas 2 keeps each column read before (its typing read them all) as a series over a view
    # made while the arrays were writeable, and hands that series out again: dropped, so that
    # the next read makes a series over the read-only arrays.
    cache = getattr(frame, "_item_cache", None)
    if isinstance(cache, dict):
        cache.clear()
    return frame


def _held(values):
    # Whether a block's values are (or keep their values in) NumPy arrays held read-only.
    arrays = [values] if isinstance(values, np.ndarray) else [getattr(values, name) for name in _storage_names(values)]
    return any(isinstance(array, np.ndarray) and not array.flags.writeable for array in arrays)


# Block methods that write into the block's values when called through a manager's `apply`,
# always or when told `inplace`.
_WRITES = {"setitem": False, "putmask": False, "replace": True, "replace_list": True, "_replace_regex": True,
           "fillna": True, "interpolate": True, "pad_or_backfill": True}

_handed_managers = {}


def _handed_manager_classes():
    """pandas 2's block managers, and the same managers that give a block of held, read-only
    values a copy of its own before anything writes into it, as copy-on-write copies a shared
    block: the managers of the frames handed out, and of the frames and columns taken from them."""
    if _handed_managers:
        return _handed_managers["frame"], _handed_managers["column"]
    try:
        from pandas.core.internals.managers import BlockManager, SingleBlockManager
    except ImportError as error:
        raise part_changed("pandas", "internals.managers.BlockManager and SingleBlockManager", error) from None

    class _OwnAtWrite:
        def _own_blocks(self):
            if any(_held(block.values) for block in self.blocks):
                self.blocks = tuple(block.copy(deep=True) if _held(block.values) else block for block in self.blocks)
                getattr(self, "_cache", {}).clear()

        def apply(self, f, align_keys=None, **kwargs):
            if isinstance(f, str) and f in _WRITES and (not _WRITES[f] or kwargs.get("inplace")):
                self._own_blocks()
            return super().apply(f, align_keys=align_keys, **kwargs)

        apply_with_block = apply

        def __reduce_ex__(self, protocol):
            # Pickled as pandas' own manager, so the frame unpickles without this package.
            made, args, *rest = super().__reduce_ex__(protocol)
            plain = self._plain
            return (plain if made is type(self) else made,
                    tuple(plain if arg is type(self) else arg for arg in args), *rest)

    class HandedFrameManager(_OwnAtWrite, BlockManager):
        _plain = BlockManager

        def _own_column(self, loc):
            if self._blklocs is None:
                self._rebuild_blknos_and_blklocs()
            blkno = self.blknos[loc]
            values = self.blocks[blkno].values
            if _held(values):
                blk_loc = self.blklocs[loc]
                self._iset_split_block(blkno, [blk_loc], values.copy() if values.ndim == 1 else values[[blk_loc]])

        def iget(self, i, track_ref=True):
            column = super().iget(i, track_ref=track_ref)
            column.__class__ = HandedColumnManager
            return column

        def column_setitem(self, loc, idx, value, inplace_only=False):
            self._own_column(loc)
            return super().column_setitem(loc, idx, value, inplace_only=inplace_only)

        def iset(self, loc, value, inplace=False, refs=None):
            if inplace and isinstance(loc, (int, np.integer)):
                self._own_column(loc)
            return super().iset(loc, value, inplace=inplace, refs=refs)

        def as_array(self, dtype=None, copy=False, na_value=no_default):
            # One block is handed out as a view of itself, which a caller may write into.
            if self.is_single_block and not copy:
                self._own_blocks()
            return super().as_array(dtype=dtype, copy=copy, na_value=na_value)

    class HandedColumnManager(_OwnAtWrite, SingleBlockManager):
        _plain = SingleBlockManager

        def setitem_inplace(self, indexer, value, warn=True):
            self._own_blocks()
            return super().setitem_inplace(indexer, value, warn=warn)

    _handed_managers.update(frame=HandedFrameManager, column=HandedColumnManager)
    return HandedFrameManager, HandedColumnManager


class _Uncached(dict):
    # pandas 2 keeps each column read as a series over the frame's values; a frame handed out
    # keeps none, so that a column read after a block became the frame's own reads that block.
    def __setitem__(self, key, value):
        pass


def handed_frame(frame):
    """A frame of the caller's own over `frame`'s columns (anything but a frame is returned as
    it is).

    It shares the columns' arrays, held read-only, without copying them, and behaves as the
    caller's own frame: a column set anew, rows dropped or sorted, a column renamed, a value
    written (`.loc`, `.iloc`, `.at`, `+=`, in-place `clip`, `replace`, `fillna`, a write through
    `.values`) change the frame handed out alone. Under copy-on-write pandas copies a shared
    column before it writes into it; pandas 2 without it writes into the frame's blocks, so
    the frame's managers give a block of held values a copy of its own at the first write.
    """
    if not is_frame(frame):
        return frame
    handed = frame.copy(deep=False)
    if not copy_on_write():
        frame_manager, _ = _handed_manager_classes()
        handed._mgr.__class__ = frame_manager
        object.__setattr__(handed, "_item_cache", _Uncached())
    return handed


def _same_storage(array, other):
    # pandas 2 hands a shallow copy its blocks' very arrays; pandas 3 hands it views of them (of
    # the NumPy arrays under an extension array): the same memory, read the same way, is the same.
    if array is other:
        return True
    if isinstance(array, np.ndarray) and isinstance(other, np.ndarray):
        return (array.dtype == other.dtype and array.shape == other.shape and array.strides == other.strides
                and array.__array_interface__["data"][0] == other.__array_interface__["data"][0])
    if isinstance(array, np.ndarray) or isinstance(other, np.ndarray) or type(array) is not type(other):
        return False
    parts = _storage_names(array)
    return (bool(parts) and array.dtype == other.dtype
            and all(_same_storage(getattr(array, name), getattr(other, name, None)) for name in parts))


def shares_columns(frame, other):
    """Whether `frame` holds `other`'s very column storage under the same labels (as a frame that
    `handed_frame` made from it does, while nothing of it was replaced)."""
    if not (is_frame(frame) and is_frame(other)) or frame.shape != other.shape:
        return False
    if not frame.columns.equals(other.columns):
        return False
    mine, theirs = _blocks(frame)[1], _blocks(other)[1]
    return len(mine) == len(theirs) and all(_same_storage(a, b) for a, b in zip(mine, theirs))


def frame_of_blocks(blocks, columns, rows):
    """The frame whose column blocks are `blocks`, without a copy: (2-D array holding a row for
    each of its columns, those columns' positions) pairs, in the order the frame keeps them,
    as Arrow's conversion to pandas builds a frame; `columns`, the labels; `rows`, the length
    of its range index."""
    # Public from pandas 3 on; before, the frame is made of pandas' internal blocks.
    create = getattr(getattr(pd.api, "internals", None), "create_dataframe_from_blocks", None)
    if create is not None:
        return create([(values, np.asarray(positions, dtype=np.intp)) for values, positions in blocks],
                      pd.RangeIndex(rows), pd.Index(columns))
    try:
        from pandas.core.internals import BlockManager
        from pandas.core.internals.api import make_block

        manager = BlockManager([make_block(values, placement=positions) for values, positions in blocks],
                               [pd.Index(columns), pd.RangeIndex(rows)])
        from_manager = getattr(pd.DataFrame, "_from_mgr", None)  # pandas 2.1 on
        return pd.DataFrame(manager) if from_manager is None else from_manager(manager, manager.axes)
    except (ImportError, AttributeError, TypeError) as error:
        raise part_changed("pandas", "BlockManager, internals.api.make_block and DataFrame._from_mgr",
                           error) from None


def is_str_dtype(dtype):
    """Whether ``dtype`` is pandas' ``str`` dtype (texts with NaN as the missing value), not the
    ``string`` dtype whose missing value is ``pd.NA``."""
    return isinstance(dtype, pd.StringDtype) and getattr(dtype, "na_value", pd.NA) is not pd.NA


def default_text_dtype():
    """The dtype the running pandas gives a column built from texts: object, or ``str``."""
    return pd.Series(["a"]).dtype


def str_dtype():
    """pandas' ``str`` dtype, or object where the running pandas has none (before 2.3)."""
    try:
        return pd.StringDtype(na_value=np.nan)
    except TypeError:
        return np.dtype(object)


def is_text_like(dtype):
    """Whether a column of ``dtype`` holds texts as Python objects do: object, or either of
    pandas' string dtypes."""
    return dtype == object or isinstance(dtype, pd.StringDtype)


def as_texts(values):
    """``values.astype(str)`` (a series or a frame) with each missing value as its text ("nan",
    "None"), as pandas 2 gives it: pandas 3 keeps it missing, which an encoder or a count of
    the texts then leaves out."""
    if isinstance(values, pd.DataFrame):
        return values.apply(as_texts)
    texts = values.astype(str)
    missing = texts.isna().to_numpy()
    if not missing.any():
        return texts
    return texts.where(~missing, values.astype(object).map(str))


def _numpy_kind(column):
    """A nullable or Arrow-backed column as the NumPy kind it stands for, its missing values
    (pd.NA) as NumPy's: integers and booleans with gaps become floats holding NaN, texts the
    running pandas' text dtype; None for a column that is a NumPy kind or that pandas keeps
    without NumPy's help (categories, zoned date-times, pandas' ``str``)."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) or not (isinstance(dtype, (pd.StringDtype, pd.ArrowDtype))
                                           or hasattr(column.array, "_mask")):
        return None
    if isinstance(dtype, pd.StringDtype) and is_str_dtype(dtype):
        return None
    gaps = bool(column.isna().any())
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_integer_dtype(dtype):
        if gaps:
            return column.to_numpy(dtype=np.float64, na_value=np.nan)
        return column.to_numpy(dtype=bool if pd.api.types.is_bool_dtype(dtype) else np.int64)
    if pd.api.types.is_float_dtype(dtype):
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    if pd.api.types.is_string_dtype(dtype):
        return pd.array(column.to_numpy(dtype=object, na_value=np.nan), dtype=default_text_dtype())
    if isinstance(dtype, pd.ArrowDtype):
        try:
            return pd.array(column.array._pa_array.to_pandas(), copy=False)
        except (AttributeError, TypeError, ValueError):
            return None
    return None


def numpy_kinds(frame):
    """`frame` with its nullable and Arrow-backed columns (`Int64`, `Float64`, `boolean`,
    `string`, `int64[pyarrow]`, `string[pyarrow]`, ...) as the NumPy kinds they stand for, with
    NumPy's missing values in place of pd.NA; the frame itself when it holds none. The other
    columns are not copied."""
    if not is_frame(frame):
        return frame
    converted = {}
    for position in range(frame.shape[1]):
        values = _numpy_kind(frame.iloc[:, position])
        if values is not None:
            converted[position] = values
    if not converted:
        return frame
    frame = frame.copy(deep=False)
    for position, values in converted.items():
        frame.isetitem(position, values)
    return frame
