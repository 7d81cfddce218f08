# Set-up and entry points. `make demo` and `make test` set up everything they need.

PYTHON_BOOT := $(shell for p in python3.12 python3; do \
	$$p -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null && { echo $$p; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
JS_DIR := src/lumeplot/render/frontend/dist/js
NODE := frontend/node_modules
BROWSER_LIBS := $(NODE)/echarts/dist/echarts.min.js $(NODE)/echarts-gl/dist/echarts-gl.min.js \
	$(NODE)/echarts-wordcloud/dist/echarts-wordcloud.min.js $(NODE)/dat.gui/build/dat.gui.min.js
IS_ROOT := $(shell [ "$$(id -u)" = 0 ] && echo yes)
HAS_APT := $(shell command -v apt-get >/dev/null 2>&1 && echo yes)

.PHONY: setup test demo bench browser clean

setup: $(VENV)/.installed browser

$(VENV)/bin/python:
	@test -n "$(PYTHON_BOOT)" || { echo "Python 3.11 or newer is needed (python3.12 or python3)"; exit 1; }
	$(PYTHON_BOOT) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

$(NODE)/.package-lock.json: frontend/package.json frontend/package-lock.json
	cd frontend && npm ci --ignore-scripts --no-audit --no-fund
	@touch $@

# The renderer reads the browser libraries from its own folder in the source tree.
$(JS_DIR)/.installed: $(NODE)/.package-lock.json
	mkdir -p $(JS_DIR)
	cp $(BROWSER_LIBS) $(JS_DIR)/
	@touch $@

$(VENV)/.installed: $(VENV)/bin/python pyproject.toml CMakeLists.txt $(JS_DIR)/.installed
	$(PY) -m pip install --quiet -e ".[test]"
	@touch $@

# Debian's chromium and chromium-driver render charts to PNG and run the browser tests.
browser:
	@if command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1; then :; \
	elif [ "$(IS_ROOT)" = yes ] && [ "$(HAS_APT)" = yes ]; then \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium chromium-driver >/dev/null 2>&1 || \
		{ apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium chromium-driver >/dev/null; }; \
	else echo "chromium and chromedriver not found: browser tests will be skipped"; fi

test: setup
	$(PY) -m pytest

demo: setup
	$(PY) examples/quickstart.py

bench: setup
	@for script in benchmarks/*.py; do [ -e "$$script" ] || continue; echo "== $$script"; $(PY) "$$script" || exit 1; done

clean:
	rm -rf $(VENV) build $(NODE) $(JS_DIR)/.installed
