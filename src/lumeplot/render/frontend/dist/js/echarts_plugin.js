/* lumeplot functions of the full page: pop-up, name gaps and image upload. */
var LUMEPLOT_POPUP_ICON = 'path://M2,2 L22,2 L22,22 L2,22 Z M14,2 L22,2 L22,10 M22,2 L12,12';

var LUMEPLOT_LIBRARY_MARK = '<!--lumeplot:libraries-->';

/* The inline library elements of this document, one of each library: a page
   holds its libraries itself, and the pop-up's page takes copies of them
   instead of loading them from anywhere. */
function lumeplot_library_scripts() {
    var seen = {};
    var parts = [];
    var elements = document.querySelectorAll('script[data-lumeplot-library]');
    for (var i = 0; i < elements.length; i++) {
        var name = elements[i].getAttribute('data-lumeplot-library');
        if (!seen[name]) {
            seen[name] = true;
            parts.push('<script type="text/javascript">' + elements[i].text + '</' + 'script>');
        }
    }
    return parts.join('');
}

var LUMEPLOT_OPTION_MARK = '/*lumeplot:option*/null';

function lumeplot_inner_page(inner_html, source) {
    var page = inner_html;
    if (source !== undefined && page.indexOf(LUMEPLOT_OPTION_MARK) >= 0) {
        /* No text of the option may close the inner page's script: "<" becomes its JSON escape. */
        page = page.split(LUMEPLOT_OPTION_MARK).join(source.split('<').join(String.fromCharCode(92) + 'u003c'));
    }
    if (page.indexOf(LUMEPLOT_LIBRARY_MARK) >= 0) {
        page = page.split(LUMEPLOT_LIBRARY_MARK).join(lumeplot_library_scripts());
    }
    return page;
}

function lumeplot_open_popup(height, width, inner_html, source) {
    var overlay = document.createElement('div');
    overlay.style.cssText = 'position: fixed; left: 0; top: 0; right: 0; bottom: 0; z-index: 10000; '
        + 'background: rgba(0, 0, 0, 0.35); display: flex; align-items: center; justify-content: center';
    var box = document.createElement('div');
    box.style.cssText = 'position: relative; background: #fff; box-shadow: 0 4px 24px rgba(0, 0, 0, 0.3); '
        + 'height: ' + height + '; width: ' + width + '; max-height: 95vh; max-width: 95vw';
    var close = document.createElement('button');
    close.textContent = 'Close';
    close.style.cssText = 'position: absolute; right: 4px; top: 4px; z-index: 1';
    var frame = document.createElement('iframe');
    frame.style.cssText = 'border: 0; height: 100%; width: 100%';
    frame.srcdoc = lumeplot_inner_page(inner_html, source);
    var remove = function () {
        if (overlay.parentNode) {
            overlay.parentNode.removeChild(overlay);
        }
    };
    close.onclick = remove;
    overlay.onclick = function (event) {
        if (event.target === overlay) {
            remove();
        }
    };
    box.appendChild(close);
    box.appendChild(frame);
    overlay.appendChild(box);
    document.body.appendChild(overlay);
    return overlay;
}

function support_popup(option, height, width, inner_html) {
    var toolbox = option.toolbox;
    if (!toolbox || typeof toolbox !== 'object') {
        return option;
    }
    /* The packed option text, kept by lumeplot_unpack_option before any call line changed the option. */
    var source = option.lumeplot_source;
    toolbox.feature = toolbox.feature || {};
    toolbox.feature.myPopup = {
        show: true,
        title: 'Pop-up',
        icon: LUMEPLOT_POPUP_ICON,
        onclick: function () {
            lumeplot_open_popup(height, width, inner_html, source);
        }
    };
    return option;
}

function auto_axis_namegap(echarts_instance, auto_axis_list, axis_type) {
    lumeplot_apply_namegap(echarts_instance, auto_axis_list, axis_type);
}

function save_img(echarts_instance, option) {
    /* 'finished' comes after every redraw; the picture is sent once. */
    if (echarts_instance.lumeplot_image_sent) {
        return;
    }
    echarts_instance.lumeplot_image_sent = true;
    var picture = echarts_instance.getDataURL({type: 'png', pixelRatio: 1, backgroundColor: '#fff'});
    lumeplot_post(option, '/function/js_image_save', {figname: option.figname, base64_str: picture});
}
