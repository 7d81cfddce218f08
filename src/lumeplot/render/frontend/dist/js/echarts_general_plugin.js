/* lumeplot chart functions shared by the full page and the inner page. */
var LUMEPLOT_2D_AXES = ['xAxis', 'yAxis'];
var LUMEPLOT_3D_AXES = ['xAxis3D', 'yAxis3D', 'zAxis3D'];

function lumeplot_each_axis(option, keys, visit) {
    keys.forEach(function (key) {
        lumeplot_as_list(option[key]).forEach(function (axis, index) {
            if (axis && typeof axis === 'object') {
                visit(axis, key, index);
            }
        });
    });
}

function lumeplot_axis_label(axis) {
    if (!axis.axisLabel || typeof axis.axisLabel !== 'object') {
        axis.axisLabel = {};
    }
    return axis.axisLabel;
}

function lumeplot_has_formatter(label) {
    return (label.formatter !== undefined && label.formatter !== null) || !!label.formatter_func;
}

function support_scientific_notation(option) {
    lumeplot_each_axis(option, LUMEPLOT_2D_AXES, function (axis) {
        if (axis.type !== 'value' && axis.type !== 'log') {
            return;
        }
        var label = lumeplot_axis_label(axis);
        if (!lumeplot_has_formatter(label)) {
            label.formatter = function (value) {
                return lumeplot_scientific(value);
            };
        }
    });
    return option;
}

function lumeplot_function_from(description) {
    var names = String(description.arguments || '').split(',').map(function (name) {
        return name.trim();
    }).filter(function (name) {
        return name.length > 0;
    });
    return Function.apply(null, names.concat([String(description.body || '')]));
}

function custom_axis_label(option) {
    lumeplot_each_axis(option, LUMEPLOT_2D_AXES.concat(LUMEPLOT_3D_AXES), function (axis, key) {
        var label = axis.axisLabel;
        if (!label || !label.formatter_func || typeof label.formatter_func !== 'object') {
            return;
        }
        try {
            label.formatter = lumeplot_function_from(label.formatter_func);
        } catch (error) {
            if (window.console) {
                console.warn('lumeplot: the label function of ' + key + ' cannot be built: ' + error);
            }
        }
    });
    return option;
}

function lumeplot_column(series, name) {
    var columns = series.data_dict;
    if (!columns || typeof columns !== 'object' || !lumeplot_is_number(columns[name])) {
        return null;
    }
    return columns[name];
}

function custom_scatter_size(option) {
    lumeplot_as_list(option.series).forEach(function (series) {
        var column = lumeplot_column(series, 'size');
        if (series.symbolSize !== 'array_size') {
            return;
        }
        if (column === null) {
            series.symbolSize = 10;
            return;
        }
        series.symbolSize = function (value) {
            var size = Array.isArray(value) ? Number(value[column]) : NaN;
            return isFinite(size) ? size : 10;
        };
    });
    return option;
}

function show_scatter_label(option) {
    lumeplot_as_list(option.series).forEach(function (series) {
        if (series.label === 'show_label') {
            var column = lumeplot_column(series, 'label');
            series.label = {
                show: column !== null,
                position: 'top',
                formatter: function (params) {
                    var value = params.value;
                    return Array.isArray(value) && value[column] !== undefined && value[column] !== null ? String(value[column]) : '';
                }
            };
        } else if (series.label !== undefined && series.label !== null && typeof series.label !== 'object') {
            /* "serie" and lists of groups are drawn by the marker series. */
            series.label = {show: false};
        } else if (Array.isArray(series.label)) {
            series.label = {show: false};
        }
    });
    return option;
}

function lumeplot_value_text(value, precision) {
    if (Array.isArray(value)) {
        return value.map(function (item) {
            return lumeplot_value_text(item, precision);
        }).join(', ');
    }
    if (lumeplot_is_number(value)) {
        return lumeplot_round(value, precision);
    }
    return lumeplot_escape_html(value === undefined || value === null ? '-' : value);
}

function lumeplot_tooltip_entry(params, dimension, precision, custom) {
    var value = params.value;
    var marker = params.marker || '';
    if (custom && Array.isArray(value) && value[dimension] !== undefined && value[dimension] !== null) {
        return marker + lumeplot_escape_html(value[dimension]);
    }
    var shown = value;
    if (custom && Array.isArray(value)) {
        shown = value.slice(0, dimension);
    }
    /* A series without a name of its own is called "series", a NUL character and its index by
       ECharts: leave that name out. */
    var made_up = 'series' + String.fromCharCode(0);
    var series_name = String(params.seriesName);
    var series = series_name.indexOf(made_up) === 0 && /^[0-9]+$/.test(series_name.slice(made_up.length))
        ? null : params.seriesName;
    var head = [series, params.name].filter(function (text) {
        return text !== undefined && text !== null && String(text).length > 0;
    }).map(lumeplot_escape_html).join(' ');
    return marker + (head ? head + ': ' : '') + lumeplot_value_text(shown, precision);
}

function custom_tooltip(option, dimension) {
    var tooltip = option.tooltip;
    if (!tooltip || typeof tooltip !== 'object' || Array.isArray(tooltip)) {
        return option;
    }
    var precision = lumeplot_is_number(tooltip.precision) ? tooltip.precision : null;
    var custom = tooltip.custom_tooltip === true;
    var own = tooltip.formatter !== undefined && tooltip.formatter !== null;
    if (!custom && (precision === null || own)) {
        return option;
    }
    tooltip.formatter = function (params) {
        return lumeplot_as_list(params).map(function (entry) {
            return lumeplot_tooltip_entry(entry, dimension, precision, custom);
        }).join('<br/>');
    };
    return option;
}

function auto_component_size(option) {
    var size = lumeplot_chart_size(option);
    var scale = Math.max(0.85, Math.min(1.2, Math.min(size.width / 800, size.height / 600)));
    var scaled = function (base) {
        return Math.max(8, Math.round(base * scale));
    };
    lumeplot_as_list(option.title).forEach(function (title) {
        title.textStyle = title.textStyle || {};
        title.textStyle.fontSize = scaled(lumeplot_is_number(title.textStyle.fontSize) ? title.textStyle.fontSize : 18);
    });
    lumeplot_as_list(option.legend).forEach(function (legend) {
        legend.textStyle = legend.textStyle || {};
        legend.textStyle.fontSize = scaled(lumeplot_is_number(legend.textStyle.fontSize) ? legend.textStyle.fontSize : 12);
        legend.itemWidth = scaled(lumeplot_is_number(legend.itemWidth) ? legend.itemWidth : 25);
        legend.itemHeight = scaled(lumeplot_is_number(legend.itemHeight) ? legend.itemHeight : 14);
    });
    lumeplot_each_axis(option, LUMEPLOT_2D_AXES, function (axis) {
        var label = lumeplot_axis_label(axis);
        label.fontSize = scaled(lumeplot_is_number(label.fontSize) ? label.fontSize : 12);
        axis.nameTextStyle = axis.nameTextStyle || {};
        axis.nameTextStyle.fontSize = scaled(lumeplot_is_number(axis.nameTextStyle.fontSize) ? axis.nameTextStyle.fontSize : 12);
    });
    lumeplot_room_for_axis_names(option, size.height);
    return option;
}

function lumeplot_margin_px(value, extent) {
    if (lumeplot_is_number(value)) {
        return value;
    }
    if (typeof value !== 'string' || !/^[0-9.]+%?$/.test(value)) {
        return null;
    }
    if (value.charAt(value.length - 1) !== '%') {
        return parseFloat(value);
    }
    return extent > 0 ? parseFloat(value) / 100 * extent : null;
}

/* A grid that contains its labels keeps room for the x-axis labels only: the name of a bottom
   x axis hangs nameGap px below the axis line, under the labels, and a small bottom margin cuts
   it off. Widen such a margin to hold the name. */
function lumeplot_room_for_axis_names(option, height) {
    var grids = lumeplot_as_list(option.grid);
    lumeplot_as_list(option.xAxis).forEach(function (axis) {
        if (!axis || typeof axis !== 'object' || !axis.name || axis.show === false || axis.position === 'top') {
            return;
        }
        if (axis.nameLocation !== 'center' && axis.nameLocation !== 'middle') {
            return;
        }
        var grid = grids[lumeplot_is_number(axis.gridIndex) ? axis.gridIndex : 0];
        if (!grid || typeof grid !== 'object' || grid.containLabel !== true) {
            return;
        }
        var label = lumeplot_axis_label(axis);
        var labels = label.show === false ? 0
            : (lumeplot_is_number(label.margin) ? label.margin : 8) + (lumeplot_is_number(label.fontSize) ? label.fontSize : 12);
        var gap = lumeplot_is_number(axis.nameGap) ? axis.nameGap : 15;
        var name = lumeplot_is_number(axis.nameTextStyle.fontSize) ? axis.nameTextStyle.fontSize : 12;
        var needed = Math.ceil(gap + name + 4 - labels);
        var bottom = lumeplot_margin_px(grid.bottom, height);
        if (bottom !== null && bottom < needed) {
            grid.bottom = needed;
        }
    });
}

function hide_min_max_axis_label(option) {
    lumeplot_each_axis(option, LUMEPLOT_3D_AXES, function (axis) {
        var label = lumeplot_axis_label(axis);
        var low = axis.min;
        var high = axis.max;
        var inner = label.formatter;
        label.formatter = function (value, index) {
            if ((lumeplot_is_number(low) && value <= low) || (lumeplot_is_number(high) && value >= high)) {
                return '';
            }
            if (typeof inner === 'function') {
                return inner(value, index);
            }
            return lumeplot_is_number(value) ? lumeplot_scientific(value) : String(value);
        };
    });
    return option;
}

function lumeplot_call_python(option, event_id, input) {
    lumeplot_post(option, '/function/js_call_python_function', {event_id: event_id, js_func_input: input}, function (answer) {
        if (answer && answer.link_id !== undefined && answer.link_id !== null) {
            lumeplot_put_html(answer.link_id, answer.html === undefined || answer.html === null ? '' : String(answer.html));
        }
    });
}

/* Binds a chart event of option.event on the page's chart; the handler keeps
   the option of this moment, whose port and token its posts use. */
function lumeplot_on_event(option, bind) {
    var event = option.event;
    if (event && typeof myChart !== 'undefined') {
        bind(myChart, event, option);
    }
    return option;
}

function support_click_event(option) {
    return lumeplot_on_event(option, function (chart, event, settings) {
        chart.on(event.type_ || 'click', function (params) {
            var selected = params.name;
            if (selected === undefined || selected === null || selected === '') {
                selected = params.value;
            }
            lumeplot_call_python(settings, event.event_id, {selected: selected});
        });
    });
}

function lumeplot_on_brush(chart, event, settings) {
    var last = null;
    var timer = null;
    chart.on('brushselected', function (params) {
        var batch = (params.batch && params.batch[0]) || {selected: []};
        var selected = batch.selected.map(function (part) {
            return {series_index: part.seriesIndex, series_name: part.seriesName, data_index: part.dataIndex};
        });
        var text = JSON.stringify(selected);
        if (text === last) {
            return;
        }
        last = text;
        /* The event fires on every move of the brush; only the settled selection is sent. */
        if (timer !== null) {
            clearTimeout(timer);
        }
        timer = setTimeout(function () {
            timer = null;
            lumeplot_call_python(settings, event.event_id, {selected: selected});
        }, 300);
    });
}

function support_brush_event(option) {
    return lumeplot_on_event(option, lumeplot_on_brush);
}

function getScreenSize(option) {
    var size = {height: window.screen.height, width: window.screen.width};
    lumeplot_post(option, '/function/js_result_save', {event_id: 'screen_size', js_func_input: size});
}

function lumeplot_text_width(text, font_size) {
    var canvas = lumeplot_text_width.canvas || (lumeplot_text_width.canvas = document.createElement('canvas'));
    var context = canvas.getContext('2d');
    context.font = font_size + 'px sans-serif';
    return context.measureText(String(text)).width;
}

function lumeplot_label_width(echarts_instance, index) {
    try {
        var model = echarts_instance.getModel().getComponent('yAxis', index);
        var font = model.get(['axisLabel', 'fontSize']) || 12;
        var widest = 0;
        model.axis.getViewLabels().forEach(function (label) {
            widest = Math.max(widest, lumeplot_text_width(label.formattedLabel, font));
        });
        return widest;
    } catch (error) {
        return 40;
    }
}

function lumeplot_apply_namegap(echarts_instance, auto_axis_list, axis_type) {
    var key = axis_type === '3d' ? 'yAxis3D' : 'yAxis';
    var update = [];
    auto_axis_list.forEach(function (index) {
        while (update.length <= index) {
            update.push({});
        }
        update[index] = {nameGap: axis_type === '3d' ? 30 : Math.ceil(lumeplot_label_width(echarts_instance, index)) + 16};
    });
    var change = {};
    change[key] = axis_type === '3d' && update.length === 1 ? update[0] : update;
    echarts_instance.setOption(change);
}
