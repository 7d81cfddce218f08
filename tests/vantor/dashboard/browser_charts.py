"""Scripts for finding the charts of a page in headless Chromium.

Each chart page brings its own copy of the chart library, and a copy knows only the charts it
made. `KEEP_LIBRARIES`, run before any page script (``Page.addScriptToEvaluateOnNewDocument``),
keeps every copy that the page assigns to `window.echarts`; `CHARTS` defines `instanceOf`,
`titleOf` and `charts()` (the visible chart elements with their instances, leaving out an
instance given no option, as the page's empty 0 by 0 chart is) for the scripts
that follow it. `REPORT_CHARTS` reads what each chart of a standalone report page drew.
"""

KEEP_LIBRARIES = """
    window.__chartLibraries = [];
    let current;
    Object.defineProperty(window, 'echarts', {configurable: true, get() { return current; }, set(value) {
        current = value;
        if (value && !window.__chartLibraries.includes(value)) window.__chartLibraries.push(value);
    }});"""

CHARTS = """
    function instanceOf(element) {
        for (const library of window.__chartLibraries || []) {
            const chart = library.getInstanceByDom && library.getInstanceByDom(element);
            if (chart && !chart.isDisposed()) return chart;
        }
        return null;
    }
    function titleOf(chart) { return ((chart.getOption().title || [])[0] || {}).text || ''; }
    function charts() {
        return Array.from(document.querySelectorAll('[_echarts_instance_]'))
            .map(e => [e, instanceOf(e)]).filter(p => p[1] && p[1].getOption() && p[0].offsetParent !== null);
    }"""

# Each chart of a standalone report page, in page order: its series types as drawn, and the
# drawn pixels of each of its canvases (a chart library missing leaves the series out).
REPORT_CHARTS = """
    return Array.from(document.querySelectorAll('section[id^="plots-"] > div')).map(function (div) {
        var chart = echarts.getInstanceByDom(div);
        var series = chart ? (chart.getOption().series || []).map(function (s) { return s.type; }) : [];
        var pixels = Array.from(div.querySelectorAll('canvas')).map(function (canvas) {
            var copy = document.createElement('canvas');
            copy.width = canvas.width; copy.height = canvas.height;
            var context = copy.getContext('2d');
            context.drawImage(canvas, 0, 0);
            var data = context.getImageData(0, 0, copy.width, copy.height).data, count = 0;
            for (var i = 3; i < data.length; i += 4) { if (data[i] > 0) count++; }
            return count;
        });
        return [div.id, series, pixels];
    });"""


def drawn_report_charts(driver, timeout=120):
    """`REPORT_CHARTS` of the open page once it holds charts and every canvas of them holds
    drawn pixels, or as it stands after `timeout` seconds (for the test to name what stayed
    empty). A page whose scripts have not yet made its sections holds no chart: read again."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        charts = driver.execute_script(REPORT_CHARTS)
        if (charts and all(pixels and min(pixels) > 0 for _, _, pixels in charts)) or time.monotonic() > deadline:
            return charts
        time.sleep(0.25)
