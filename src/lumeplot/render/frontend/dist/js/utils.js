/* lumeplot page helpers: server calls, number formats and HTML insertion. */
function lumeplot_server(option) {
    return 'http://127.0.0.1:' + option.port;
}

function lumeplot_post(option, route, body, on_answer) {
    if (typeof fetch !== 'function' || option === undefined || option === null || option.port === undefined) {
        return;
    }
    var headers = {'Content-Type': 'application/json'};
    headers['X-Lumeplot-Token'] = option.token;
    fetch(lumeplot_server(option) + route, {method: 'POST', headers: headers, body: JSON.stringify(body)})
        .then(function (answer) {
            if (!answer.ok) {
                throw new Error('local server answered ' + answer.status + ' for ' + route);
            }
            return answer.json();
        })
        .then(function (answer) {
            if (on_answer) {
                on_answer(answer);
            }
        })
        .catch(function (error) {
            if (window.console) {
                console.warn('lumeplot: ' + error);
            }
        });
}

function lumeplot_as_list(value) {
    if (value === undefined || value === null) {
        return [];
    }
    return Array.isArray(value) ? value : [value];
}

function lumeplot_is_number(value) {
    return typeof value === 'number' && isFinite(value);
}

function lumeplot_round(value, precision) {
    if (!lumeplot_is_number(value)) {
        return String(value);
    }
    if (lumeplot_is_number(precision) && precision >= 0) {
        return value.toFixed(Math.min(Math.round(precision), 20));
    }
    return String(parseFloat(value.toPrecision(12)));
}

function lumeplot_scientific(value) {
    if (!lumeplot_is_number(value) || value === 0) {
        return String(value);
    }
    var size = Math.abs(value);
    if (size >= 1e5 || size < 1e-3) {
        return value.toExponential(2);
    }
    return String(parseFloat(value.toPrecision(12)));
}

function lumeplot_escape_html(text) {
    return String(text)
        .split('&').join('&amp;')
        .split('<').join('&lt;')
        .split('>').join('&gt;')
        .split('"').join('&quot;')
        .split("'").join('&#39;');
}

function lumeplot_find_element(element_id) {
    var element = document.getElementById(element_id);
    if (!element && window.parent && window.parent !== window) {
        try {
            element = window.parent.document.getElementById(element_id);
        } catch (error) {
            element = null;
        }
    }
    return element;
}

function lumeplot_run_scripts(doc, scripts, index) {
    if (index >= scripts.length) {
        return;
    }
    var old = scripts[index];
    var fresh = doc.createElement('script');
    for (var i = 0; i < old.attributes.length; i++) {
        fresh.setAttribute(old.attributes[i].name, old.attributes[i].value);
    }
    if (old.src) {
        fresh.onload = fresh.onerror = function () {
            lumeplot_run_scripts(doc, scripts, index + 1);
        };
        old.parentNode.replaceChild(fresh, old);
    } else {
        fresh.text = old.text;
        old.parentNode.replaceChild(fresh, old);
        lumeplot_run_scripts(doc, scripts, index + 1);
    }
}

function lumeplot_put_html(element_id, html) {
    var target = lumeplot_find_element(element_id);
    if (!target) {
        return;
    }
    /* Scripts set through innerHTML do not run; a chart page answered by a
       callback needs its scripts, so they are replaced by live copies, in order. */
    target.innerHTML = html;
    var scripts = Array.prototype.slice.call(target.getElementsByTagName('script'));
    lumeplot_run_scripts(target.ownerDocument, scripts, 0);
}

function lumeplot_chart_size(option) {
    var height = 0;
    var width = 0;
    if (typeof myChart !== 'undefined' && myChart) {
        height = myChart.getHeight();
        width = myChart.getWidth();
    }
    if (option && option.figsize) {
        if (!height && lumeplot_is_number(option.figsize.height)) {
            height = option.figsize.height;
        }
        if (!width && lumeplot_is_number(option.figsize.width)) {
            width = option.figsize.width;
        }
    }
    return {height: height || 600, width: width || 800};
}

/* Packed arrays: the page writes large numeric arrays of its option as base64
   typed arrays (lumeplot.render.page_data); lumeplot_unpack turns them back
   into the plain arrays and objects of the option tree. */
var LUMEPLOT_PACKED = '__lumeplot_packed__';
var LUMEPLOT_TYPED = {
    i1: Int8Array, u1: Uint8Array, i2: Int16Array, u2: Uint16Array, i4: Int32Array,
    f4: Float32Array, f8: Float64Array
};

function lumeplot_typed_array(record) {
    var text = atob(record.data);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) {
        bytes[i] = text.charCodeAt(i);
    }
    return new LUMEPLOT_TYPED[record.dtype](bytes.buffer);
}

function lumeplot_packed_column(record) {
    /* A column as something indexable: a typed array, or an array for constants and plain columns. */
    if (Array.isArray(record)) {
        return {get: function (i) { return record[i]; }};
    }
    var kind = record[LUMEPLOT_PACKED];
    if (kind === 'constant') {
        return {get: function () { return lumeplot_copy(record.value); }};
    }
    if (kind === 'vector') {
        var typed = lumeplot_typed_array(record);
        /* JSON writes NaN and infinities as null; the packed form keeps that. */
        return {get: function (i) { var v = typed[i]; return v - v === 0 ? v : null; }};
    }
    var values = lumeplot_unpacked(record);
    return {get: function (i) { return values[i]; }};
}

function lumeplot_copy(value) {
    return value !== null && typeof value === 'object' ? JSON.parse(JSON.stringify(value)) : value;
}

function lumeplot_unpacked(record) {
    var kind = record[LUMEPLOT_PACKED];
    var n = record.n;
    var out = new Array(n);
    var i;
    if (kind === 'vector') {
        var typed = lumeplot_typed_array(record);
        for (i = 0; i < typed.length; i++) {
            var v = typed[i];
            out[i] = v - v === 0 ? v : null;
        }
        return out;
    }
    if (kind === 'constant') {
        for (i = 0; i < n; i++) {
            out[i] = lumeplot_copy(record.value);
        }
        return out;
    }
    if (kind === 'rows') {
        var columns = record.columns.map(lumeplot_packed_column);
        var width = columns.length;
        for (i = 0; i < n; i++) {
            var row = new Array(width);
            for (var j = 0; j < width; j++) {
                row[j] = columns[j].get(i);
            }
            out[i] = row;
        }
        return out;
    }
    /* records: objects with the same keys, one column per key */
    var keys = Object.keys(record.fields);
    var fields = keys.map(function (key) { return lumeplot_packed_column(record.fields[key]); });
    for (i = 0; i < n; i++) {
        var item = {};
        for (var k = 0; k < keys.length; k++) {
            item[keys[k]] = fields[k].get(i);
        }
        out[i] = item;
    }
    return out;
}

function lumeplot_unpack(value) {
    if (Array.isArray(value)) {
        for (var i = 0; i < value.length; i++) {
            value[i] = lumeplot_unpack(value[i]);
        }
        return value;
    }
    if (value === null || typeof value !== 'object') {
        return value;
    }
    if (value[LUMEPLOT_PACKED] !== undefined) {
        return lumeplot_unpacked(value);
    }
    for (var key in value) {
        if (Object.prototype.hasOwnProperty.call(value, key)) {
            value[key] = lumeplot_unpack(value[key]);
        }
    }
    return value;
}

/* The page's own unpacking: keeps the packed text (not enumerable, so no copy
   of the option carries it) for the pop-up's inner page. */
function lumeplot_unpack_option(option) {
    var source = JSON.stringify(option);
    var unpacked = lumeplot_unpack(option);
    Object.defineProperty(unpacked, 'lumeplot_source', {value: source, enumerable: false});
    return unpacked;
}
