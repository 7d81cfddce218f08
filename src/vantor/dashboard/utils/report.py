"""`create_html_reprt`: the standalone HTML page of a test suite's registered results.

The page loads one outside script, Apache ECharts 5.5.1, from `ECHARTS_URL`; the browser
checks it against `ECHARTS_INTEGRITY` before running it. Everything from the records enters the
page as data of the script (JSON with "<", ">" and "&" escaped) and is shown as text.
"""

import html
import json

#: Where the page loads the minified ECharts 5.5.1 build from. Any address serving the npm
#: package's ``dist/echarts.min.js`` unchanged will do (the integrity check below holds).
ECHARTS_URL = "https://cdn.jsdelivr.net/npm/echarts@5.5.1/dist/echarts.min.js"

#: SHA-384 of ``dist/echarts.min.js`` of echarts 5.5.1 as the npm package ships it.
ECHARTS_INTEGRITY = "sha384-Mx5lkUEQPM1pOJCwFtUICyX45KNojXbkWdYhkKUKsbv391mavbfoAmONbzkgYPzR"

_HEAD = """<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Vantor Report</title>
<script src="{url}" integrity="{integrity}" crossorigin="anonymous"></script>
<style>
body {{ padding: 20px; }}
.container {{ display: flex; }}
.item-left {{ flex: 1 1 10%; font-size: 13px; font-family: arial, sans-serif; }}
.item-right {{ flex: 1 1 90%; font-size: 13px; font-family: arial, sans-serif; }}
.item-plot {{ flex: 1 1 50%; min-height: 400px; }}
table {{ font-size: 13px; font-family: arial, sans-serif; border-collapse: collapse; width: 100%; margin-bottom: 20px; }}
td, th {{ border: 1px solid #dddddd; text-align: left; padding: 8px; }}
tr:hover {{ background-color: #dddddd; }}
.plot-section {{ display: flex; flex-wrap: wrap; }}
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
  var plots = JSON.parse(record["plots"]);
  plots.forEach(function (option, j) {
    var id = "plot-" + i + "-" + j;
    document.getElementById("plots-" + i).appendChild(
      element("div", undefined, {"id": id, "style": "width: 600px; height:500px;"}));
    createChart(id, option);
  });
  JSON.parse(record["tables"]).forEach(function (table) { createTable(table, "tables-" + i); });
});
</script>
</body>
</html>
"""


_SCRIPT_ESCAPES = (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"))


def _script_json(value):
    """JSON text that a script element carries safely: ASCII only, and no "<", ">" or "&", so
    no text in it can end the element or open a comment."""
    text = json.dumps(value, ensure_ascii=True)
    for char, escape in _SCRIPT_ESCAPES:
        if char in text:  # a search is far cheaper than a replace that finds nothing
            text = text.replace(char, escape)
    return text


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
    head = _HEAD.format(url=html.escape(ECHARTS_URL, quote=True), integrity=html.escape(ECHARTS_INTEGRITY))
    return head + html.escape(str(exp_name), quote=False) + _MIDDLE + _script_json(data) + _TAIL
