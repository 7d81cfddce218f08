"""Default sizes, margins and colour palettes of the charting package."""

DEFAULT_MARGIN_WIDTH = "15%"
DEFAULT_RIGHT_MARGIN = "20%"
DEFAULT_LABEL_SIZE = 12
DEFAULT_TITLE_SIZE = 15

DEFAULT_QUALITATIVE_PALETTE = [
    "#1f77b4", "#ff7f0e", "#2ca02c", "#e377c2", "#9467bd",
    "#d62728", "#8c564b", "#bcbd22", "#17becf", "#7f7f7f",
]

# about 70 % opaque versions of the qualitative colours
DEFAULT_OPACITY_PALETTE = [color + "b3" for color in DEFAULT_QUALITATIVE_PALETTE]

DEFAULT_SQUENCIAL_PALETTE = [
    "#440154", "#481467", "#482576", "#453781", "#404688",
    "#39558c", "#33638d", "#2d718e", "#287d8e", "#238a8d",
    "#1f968b", "#20a386", "#29af7f", "#3dbc74", "#56c667",
    "#75d054", "#95d840", "#bade28", "#dde318", "#fde725",
]

TURBO_PALETTE = [
    "#7a0403", "#880802", "#950d01", "#a11201", "#ac1701", "#b71d02", "#c12302", "#ca2a04",
    "#d23105", "#da3907", "#e14109", "#e7490c", "#ec530f", "#f15d13", "#f56918", "#f9751d",
    "#fc8423", "#fe9029", "#fe9b2d", "#fea732", "#fcb136", "#faba39", "#f6c33a", "#f1cb3a",
    "#ebd339", "#e3db38", "#dbe236", "#d2e935", "#c8ef34", "#bef434", "#b4f836", "#a9fb39",
    "#9cfe40", "#8fff49", "#80ff53", "#71fe5f", "#61fc6c", "#52fa7a", "#43f787", "#35f394",
    "#2aefa1", "#20eaac", "#1ae4b6", "#18dec0", "#18d7ca", "#1bd0d5", "#20c7df", "#27bee9",
    "#2fb2f4", "#37a8fa", "#3d9efe", "#4294ff", "#458afc", "#4680f6", "#4776ee", "#466be3",
    "#4661d6", "#4456c7", "#424bb5", "#4040a2", "#3d358b", "#392a73", "#351e58", "#30123b",
]

# nine-class ColorBrewer Blues, lightest first
_BLUES_BASE = (
    "#f7fbff", "#deebf7", "#c6dbef", "#9ecae1", "#6baed6",
    "#4292c6", "#2171b5", "#08519c", "#08306b",
)
_LUT_SIZE = 256


def _channels(color):
    return [int(color[i:i + 2], 16) / 255 for i in (1, 3, 5)]


def _blues_table():
    base = [_channels(c) for c in _BLUES_BASE]
    steps = len(base) - 1
    table = []
    for i in range(_LUT_SIZE):
        x = i / (_LUT_SIZE - 1) * steps
        k = min(int(x), steps - 1)
        frac = x - k
        table.append([lo + frac * (hi - lo) for lo, hi in zip(base[k], base[k + 1])])
    return table


def _shade(table, x):
    rgb = table[min(int(_LUT_SIZE * x), _LUT_SIZE - 1)]
    return "#" + "".join(f"{round(255 * v):02x}" for v in rgb)


def _blues_colormap(max_n=29):
    table = _blues_table()
    return {
        n: [_shade(table, k / (n + 1)) for k in range(n, 0, -1)]
        for n in range(1, max_n + 1)
    }


blues_colormap = _blues_colormap()
