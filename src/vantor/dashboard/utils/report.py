"""`create_html_reprt`: the standalone HTML page of a test suite's registered results.

The page needs no network: it carries the chart libraries inline, as the chart pages do, each
that one of its charts needs (`lumeplot.render.frontend.html_template.libraries_for`: ECharts
always, the 3-D and word-cloud extensions for their charts). It draws every result's tables
before its charts, and a chart that fails to draw leaves the other charts and results standing.
Everything from the records enters the page as data of the script (JSON with "<", ">" and "&"
escaped) and is shown as text.
"""

import html
import json

from lumeplot.render.frontend import html_template
from lumeplot.render.frontend.script_text import script_escaped


def _chart_options(data):
    """The option trees of the records' charts that may need a library beyond ECharts."""
    for record in data:
        text = record.get("plots") or "[]"
        if not isinstance(text, str) or not html_template.names_a_chart_kind(text):
            continue
        try:
            options = json.loads(text)
        except (TypeError, ValueError):
            continue  # the page says of each chart it cannot read that it could not be drawn
        yield from options if isinstance(options, list) else []


_HEAD = """<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Vantor Report</title>
{echarts}
<style>
body { padding: 20px; }
.container { display: flex; }
.item-left { flex: 1 1 10%; font-size: 13px; font-family: arial, sans-serif; }
.item-right { flex: 1 1 90%; font-size: 13px; font-family: arial, sans-serif; }
.item-plot { flex: 1 1 50%; min-height: 400px; }
table { font-size: 13px; font-family: arial, sans-serif; border-collapse: collapse; width: 100%; margin-bottom: 20px; }
td, th { border: 1px solid #dddddd; text-align: left; padding: 8px; }
tr:hover { background-color: #dddddd; }
.plot-section { display: flex; flex-wrap: wrap; }
</style>
</head>
<body>
<h2>Report: """

_MIDDLE = """</h2>
<hr>
<section id="tests"></section>
<script>
function element(tag, text, attributes) {
  var node = document.createElement(tag);
  if (text !== undefined) { node.textContent = text; }
  for (var key in attributes || {}) { node.setAttribute(key, attributes[key]); }
  return node;
}

function setup(idx, data) {
  var block = document.createElement("div");
  block.appendChild(element("h3", data["name"]));
  [["Data:", "data"], ["Model:", "model"], ["Inputs:", "inputs"]].forEach(function (pair) {
    var line = element("div", undefined, {"class": "container"});
    line.appendChild(element("div", pair[0], {"class": "item-left"}));
    line.appendChild(element("div", data[pair[1]], {"class": "item-right"}));
    block.appendChild(line);
  });
  block.appendChild(document.createElement("br"));
  block.appendChild(element("section", undefined, {"id": "tables-" + idx}));
  block.appendChild(document.createElement("br"));
  block.appendChild(element("section", undefined, {"id": "plots-" + idx, "class": "plot-section"}));
  document.getElementById("tests").appendChild(block);
}

function createChart(id, option) {
  echarts.init(document.getElementById(id)).setOption(option);
}

function label(value) {
  return Array.isArray(value) ? value.join(",") : String(value);
}

function createTable(data, ele) {
  if (data["name"] !== undefined) { document.getElementById(ele).appendChild(element("h4", data["name"])); }
  var table = document.createElement("table");
  var head = document.createElement("tr");
  head.appendChild(element("th", ""));
  data["columns"].forEach(function (column) { head.appendChild(element("th", label(column))); });
  table.appendChild(head);
  data["data"].forEach(function (row, r) {
    var line = document.createElement("tr");
    if (row.length > 0) {
      line.appendChild(element("td", label(data["index"][r])));
      row.forEach(function (cell) { line.appendChild(element("td", String(cell))); });
    }
    table.appendChild(line);
  });
  document.getElementById(ele).appendChild(table);
}

var results = """

_TAIL = """;
results.forEach(function (record, i) {
  setup(i, record);
  JSON.parse(record["tables"]).forEach(function (table) { createTable(table, "tables-" + i); });
});
results.forEach(function (record, i) {
  JSON.parse(record["plots"]).forEach(function (option, j) {
    var id = "plot-" + i + "-" + j;
    document.getElementById("plots-" + i).appendChild(
      element("div", undefined, {"id": id, "style": "width: 600px; height:500px;"}));
    try {
      createChart(id, option);
    } catch (error) {
      document.getElementById(id).textContent = "This chart could not be drawn: " + error;
    }
  });
});
</script>
</body>
</html>
"""


def _script_json(value):
    """JSON text that a script element carries safely: ASCII only, and no "<", ">" or "&", so
    no text in it can end the element or open a comment."""
    return script_escaped(json.dumps(value, ensure_ascii=True), "<>&")


def create_html_reprt(exp_name, data):
    """The standalone HTML page of a report payload.

    Parameters
    ----------
    exp_name : str or None
        The test suite's name, shown after "Report: " (None shows as the word None).
    data : list of dict
        The report records: texts "name", "data", "model", "inputs" (shown as they are) and
        "tables" and "plots" (JSON texts of the tables in split form and of the chart option
        trees).

    Returns
    -------
    str
        The page. Nothing is read or written.
    """
    libraries = html_template.library_scripts(html_template.libraries_for(_chart_options(data)))
    head = _HEAD.replace("{echarts}", libraries)
    return head + html.escape(str(exp_name), quote=False) + _MIDDLE + _script_json(data) + _TAIL
