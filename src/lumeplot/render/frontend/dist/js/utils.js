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
