"""`ReportTemplate`: registered test results of a test suite as one scrollable notebook report."""

import sys

import ipyvue
import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import display

from vantor.dashboard.custom_widgets.table import VantorSimpleTable
from vantor.dashboard.panels.utils import captured
from vantor.utils.helper import round_for_display

_LINE_STYLE = "padding:0px; font-size:13px; font-family: Consolas,monospace;"
_CHART_HEIGHT = 400


def _display_name(name):
    parts = name.split("-")
    return "-".join(parts[:-1]) if len(parts) > 2 else name


def _is_tree(options):
    return isinstance(options, dict) and "chart_id" in options


def _frames(table):
    """(name or None, frame) of each table of a result; the tables of a mapping keep their names."""
    if table is None:
        return []
    if isinstance(table, dict):
        return list(table.items())
    if isinstance(table, list):
        return [(None, frame) for frame in table]
    return [(None, table)]


def _trees(options):
    """The option trees of a result: one tree, or the trees of a mapping and of its inner
    mappings."""
    if not options:
        return []
    if _is_tree(options):
        return [options]
    trees = []
    for value in options.values():
        if isinstance(value, dict) and not _is_tree(value):
            trees.extend(value.values())
        else:
            trees.append(value)
    return trees


def _table_widget(frame):
    frame = round_for_display(frame).reset_index()
    headers = list(frame.columns)
    rows = frame.values.tolist()
    if headers[0] == "level_0":
        headers = headers[1:]
        rows = [row[1:] for row in rows]
    elif headers[0] == ("index", ""):
        headers[0] = "index"
    return VantorSimpleTable(desserts=rows, headers=headers, dense=True, style_="width:100%;")


class ReportTemplate:
    """Notebook view of the registered tests of the test suite `ts`.

    Parameters
    ----------
    ts : LocalTestSuite
        The suite whose registry is read.
    panel_height : int, default 800
        Height budget of the report in pixels.
    overflow_y : str, default "scroll"
        Vertical overflow of the report's scroll area.
    """

    def __init__(self, ts, panel_height=800, overflow_y="scroll"):
        self.ts = ts
        self.panel_height = panel_height
        self.overflow_y = overflow_y
        self.whole_panel = None
        if "google.colab" in sys.modules:
            display(ipyvue.Html(tag="span", style_="display: none"))
            self.flex_width = 500
        else:
            self.flex_width = "99%"

    def show_panel(self, component_list):
        """Build the report of the given tests, in order.

        Each item is a registered test name (table and charts shown, latest run) or a mapping
        with "name", "display_table", "display_plot" and optionally "run_id" and "label" (the
        heading shown, which tells apart runs of one name).

        Raises
        ------
        ValueError
            "No registered testsuite <name>" for a test the registry does not hold.
        """
        rows = []
        for item in component_list:
            if isinstance(item, dict):
                name = item["name"]
                show_table, show_plot = item["display_table"], item["display_plot"]
                result = self.ts.load_registered_test(name=name, run_id=item.get("run_id"))
                heading = item.get("label") or _display_name(name)
            else:
                name, show_table, show_plot = item, True, True
                result = self.ts.load_registered_test(name=name)
                heading = _display_name(name)
            if result is None:
                raise ValueError("No registered testsuite " + name)
            rows.extend(self._result_rows(heading, result, show_table, show_plot))
        area = ipyvue.Html(tag="div", children=rows)
        heading = ipyvue.Html(tag="h2", style_="margin-bottom: 10px;",
                              children=["testsuite-generated Report: " + str(self.ts.name)])
        body = v.Container(children=[v.Row(children=[heading]), v.Row(children=[v.Divider(class_="my-4")]), area])
        container = v.Container(
            style_="padding-top:0px; padding-bottom:0px; max-height:" + str(self.panel_height + 4) + "px",
            children=[body])
        scroll = ipyvue.Html(tag="div", class_="m-0 p-0",
                             style_="overflow-y: " + self.overflow_y + "; padding-left:2px", children=[container])
        self.whole_panel = v.Card(style_="padding: 0px 20px;margin: 2px;max-height:" + str(self.panel_height + 15)
                                  + "px", children=[scroll])
        return self.whole_panel

    def _result_rows(self, display_name, result, show_table, show_plot):
        data_name = str(result["data"]).replace("_md_" + str(self.ts.name), "_md")
        rows = [v.Row(children=[ipyvue.Html(tag="h3", children=[display_name])])]
        for label, value in (("Data:", data_name), ("Model:", str(result["model"])),
                             ("Inputs:", str(result["inputs"]))):
            rows.append(v.Row(children=[v.Col(cols="1", style_=_LINE_STYLE, children=[label]),
                                        v.Col(cols="11", style_=_LINE_STYLE, children=[value])]))
        if show_table:
            # A result with several tables gets one row for each.
            for table_name, frame in _frames(result["table"]):
                if table_name is not None:
                    rows.append(v.Row(children=[ipyvue.Html(tag="h4", children=[str(table_name)])]))
                rows.append(v.Row(align="center", class_="my-2", children=[_table_widget(frame)]))
        charts = [self._chart_column(tree) for tree in _trees(result["options"])] if show_plot else []
        rows.append(v.Row(align="center", class_="my-2", children=charts))
        rows.append(v.Divider(class_="my-4"))
        return rows

    def _chart_column(self, tree):
        from lumeplot.plot.utils import get_itemheight
        from lumeplot.render.utils import lumeplot_plot

        output = widgets.Output()
        with captured(output):
            tree["figsize"] = {"height": _CHART_HEIGHT, "width": self.flex_width}
            visual_map = tree.get("visualMap")
            if isinstance(visual_map, dict) and visual_map.get("show"):
                if "grid3D" in tree:
                    height = get_itemheight(_CHART_HEIGHT, top=tree["grid3D"]["top"], bottom="20%", with_title=True)
                elif "text" in tree:
                    height = get_itemheight(_CHART_HEIGHT, top=tree["grid"]["top"], bottom="20%", with_title=True)
                else:
                    height = get_itemheight(_CHART_HEIGHT, top=tree["grid"]["top"], bottom="20%")
                visual_map["itemHeight"] = height
            tree["style"] = {"overflow": "hidden"}
            lumeplot_plot(tree)
        return v.Col(class_="d-flex py-0", cols="12", sm="6",
                     children=[ipyvue.Html(tag="div", style_="width:100%", children=[output])])
