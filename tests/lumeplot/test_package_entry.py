import importlib
import subprocess
import sys

import lumeplot
import lumeplot.plot.charts as charts

EXPORTS = [
    "SubPlots", "scatterplot", "lineplot", "barplot", "boxplot", "Figure", "heatmap", "histplot",
    "kdeplot", "graphplot", "treeplot", "barstemplot", "parallel", "scatter3Dplot", "radarplot",
    "add_share_data", "wordcloud", "text", "connect_server", "colored_text", "lumeplot_plot",
    "surface3Dplot", "render_init", "ridgeplot", "kde2Dplot", "lumeplot_save",
]
CHART_NAMES = [
    "barplot", "scatterplot", "lineplot", "boxplot", "heatmap", "histplot", "kdeplot", "kde2Dplot",
    "radarplot", "graphplot", "treeplot", "barstemplot", "parallel", "scatter3Dplot", "surface3Dplot",
    "wordcloud", "text", "ridgeplot", "colored_text",
]


def test_exports_version_and_sub_package():
    assert lumeplot.__all__ == EXPORTS and lumeplot.__version__ == "0.1.1"
    assert all(callable(getattr(lumeplot, name)) for name in EXPORTS)
    assert all(getattr(charts, name) is getattr(lumeplot, name) for name in CHART_NAMES)
    combination = importlib.import_module("lumeplot.plot.charts.combination_charts")
    assert not [name for name, value in vars(combination).items() if callable(value)]


def test_render_init_shows_an_empty_chart_and_returns_nothing(monkeypatch):
    shown = []
    monkeypatch.setattr(lumeplot.Figure, "show", lambda self, *args, **kwargs: shown.append(self.render()))
    held = lumeplot.barplot(["a"], [1])
    before = held.render()["series"]
    assert lumeplot.render_init() is None
    assert len(shown) == 1 and shown[0]["figsize"] == {"width": 0, "height": 0} and not shown[0]["series"]
    assert held.render()["series"] == before


# Records every attempt to reach an address (name lookups included) and refuses it.
SOCKET_GUARD = """
import socket
attempts = []
def refuse(name):
    def attempt(*args, **kwargs):
        attempts.append((name, args[1:] if name.startswith('socket.') else args))
        raise OSError('network unreachable')
    return attempt
for name in ('connect', 'connect_ex', 'sendto'):
    setattr(socket.socket, name, refuse('socket.' + name))
socket.getaddrinfo = refuse('getaddrinfo')
socket.create_connection = refuse('create_connection')
"""


def test_import_makes_no_connection_attempt_and_starts_no_server():
    code = SOCKET_GUARD + (
        "import lumeplot, sys\n"
        "from lumeplot.render import renderer\n"
        "assert not renderer.connected\n"
        "assert 'lumeplot.render.local_server.base' not in sys.modules\n"
        "print(attempts, len(lumeplot.__all__))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[] 26"
