"""Surfaces in three dimensions."""

from __future__ import annotations

from lumeplot.plot.container import Figure3D
from lumeplot.plot.src.series import Surface3DSeries

from .utils import check_input

__all__ = ["surface3Dplot"]


def surface3Dplot(data, silent=False):
    """Draw a surface through points given as [x, y, z] rows.

    Parameters
    ----------
    data : array or list of [x, y, z] rows
        The surface points, handed to the chart library in input order.
    silent : bool, default False
        Whether the surface ignores the mouse.

    Returns
    -------
    Figure3D
        One surface series named "surface".
    """
    data = check_input([data])
    series = Surface3DSeries(name_="surface", data=data.tolist(), silent=silent)
    return Figure3D(series=[series])
