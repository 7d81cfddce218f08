"""Scripts for finding the charts of a page in headless Chromium.

Each chart page brings its own copy of the chart library, and a copy knows only the charts it
made. `KEEP_LIBRARIES`, run before any page script (``Page.addScriptToEvaluateOnNewDocument``),
keeps every copy that the page assigns to `window.echarts`; `CHARTS` defines `instanceOf`,
`titleOf` and `charts()` (the visible chart elements with their instances) for the scripts
that follow it.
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
            .map(e => [e, instanceOf(e)]).filter(p => p[1] && p[0].offsetParent !== null);
    }"""
