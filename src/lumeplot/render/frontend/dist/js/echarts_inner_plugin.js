/* lumeplot functions of the inner (pop-up) page. */
function lumeplot_inner_namegap(echarts_instance, option) {
    var key = option.yAxis3D !== undefined ? 'yAxis3D' : 'yAxis';
    var indexes = [];
    lumeplot_as_list(option[key]).forEach(function (axis, index) {
        if (axis && axis.nameGap === 'auto' && axis.nameLocation === 'center') {
            indexes.push(index);
        }
    });
    if (indexes.length === 0) {
        return;
    }
    /* The inner page has no end lines, so its name gaps are set after its first drawing. */
    var done = false;
    echarts_instance.on('finished', function () {
        if (!done) {
            done = true;
            lumeplot_apply_namegap(echarts_instance, indexes, key === 'yAxis3D' ? '3d' : '2d');
        }
    });
}

lumeplot_inner_namegap(myChart, option);
