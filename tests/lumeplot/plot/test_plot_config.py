import re

from lumeplot.plot import config

HEX6 = re.compile(r"^#[0-9a-f]{6}$")


def test_palette_shapes():
    assert len(config.DEFAULT_QUALITATIVE_PALETTE) == 10
    assert config.DEFAULT_OPACITY_PALETTE == [c + "b3" for c in config.DEFAULT_QUALITATIVE_PALETTE]
    assert config.DEFAULT_OPACITY_PALETTE is not config.DEFAULT_QUALITATIVE_PALETTE
    assert len(config.DEFAULT_SQUENCIAL_PALETTE) == 20
    assert len(config.TURBO_PALETTE) == 64
    for color in config.DEFAULT_QUALITATIVE_PALETTE + config.DEFAULT_SQUENCIAL_PALETTE + config.TURBO_PALETTE:
        assert HEX6.match(color)
    assert (config.DEFAULT_MARGIN_WIDTH, config.DEFAULT_RIGHT_MARGIN) == ("15%", "20%")
    assert (config.DEFAULT_LABEL_SIZE, config.DEFAULT_TITLE_SIZE) == (12, 15)


def test_blues_colormap_follows_the_shade_rule():
    blues = config.blues_colormap
    assert list(blues) == list(range(1, 30))
    for n, shades in blues.items():
        assert len(shades) == n
        assert all(HEX6.match(c) for c in shades)
        if n % 2:
            assert shades[n // 2] == "#6aaed6"
    assert blues[1] == ["#6aaed6"]
    assert blues[2] == ["#3787c0", "#abd0e6"]
    assert blues[3] == ["#2070b4", "#6aaed6", "#c6dbef"]
    assert blues[4] == ["#1764ab", "#4a98c9", "#94c4df", "#d0e1f2"]
    assert blues[5] == ["#105ba4", "#3787c0", "#6aaed6", "#abd0e6", "#d6e6f4"]
    assert (blues[29][0], blues[29][14], blues[29][-1]) == ("#083877", "#6aaed6", "#f1f7fd")
