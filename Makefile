# Set-up and entry points. `make demo`, `make dashboard` and `make test` set up everything they need.

# Python 3.11 first: a CPU build of torch is pinned for it (ci/constraints.txt).
PYTHON_BOOT := $(shell for p in python3.11 python3; do \
	$$p -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null && { echo $$p; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
JS_DIR := src/lumeplot/render/frontend/dist/js
NODE := frontend/node_modules
BROWSER_LIBS := $(NODE)/echarts/dist/echarts.min.js $(NODE)/echarts-gl/dist/echarts-gl.min.js \
	$(NODE)/echarts-wordcloud/dist/echarts-wordcloud.min.js $(NODE)/dat.gui/build/dat.gui.min.js
ICON_FONT := $(NODE)/@fortawesome/fontawesome-free
ICON_DIR := src/vantor/dashboard/static/fontawesome
IS_ROOT := $(shell [ "$$(id -u)" = 0 ] && echo yes)
HAS_APT := $(shell command -v apt-get >/dev/null 2>&1 && echo yes)

NATIVE_SOURCES := $(shell find native -type f 2>/dev/null)
CONSTRAINTS := ci/constraints.txt

.PHONY: setup test demo dashboard bench system clean deadcode

setup: system $(VENV)/.installed

$(VENV)/bin/python:
	@test -n "$(PYTHON_BOOT)" || { echo "Python 3.11 or newer is needed, as python3.11 or python3 on PATH"; exit 1; }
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

# The icon font of the dashboard's pages, served by the dashboard command itself.
$(ICON_DIR)/.installed: $(NODE)/.package-lock.json
	mkdir -p $(ICON_DIR)/css
	cp $(ICON_FONT)/css/all.min.css $(ICON_FONT)/css/v4-shims.min.css $(ICON_DIR)/css/
	cp -r $(ICON_FONT)/webfonts $(ICON_DIR)/
	@touch $@

# Every extra, so that the tests of each model family run for real; the constraints pin torch
# to its CPU build. The compiled core is rebuilt when a file under native/ changes.
$(VENV)/.installed: $(VENV)/bin/python pyproject.toml CMakeLists.txt $(CONSTRAINTS) $(NATIVE_SOURCES) $(JS_DIR)/.installed \
		$(ICON_DIR)/.installed
	$(PY) -m pip install --quiet -c $(CONSTRAINTS) -e ".[all]"
	@touch $@

# Debian packages: g++ and cmake build the compiled core; chromium and chromium-driver render
# charts to PNG and run the browser tests; a Java runtime serves the Spark data loader.
SYSTEM_PACKAGES := g++:g++ cmake:cmake chromium:chromium chromedriver:chromium-driver java:default-jre-headless
system:
	@missing=""; for pair in $(SYSTEM_PACKAGES); do \
		command -v "$${pair%%:*}" >/dev/null 2>&1 || missing="$$missing $${pair#*:}"; done; \
	if [ -z "$$missing" ]; then :; \
	elif [ "$(IS_ROOT)" = yes ] && [ "$(HAS_APT)" = yes ]; then \
		echo "installing Debian packages:$$missing"; \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing >/dev/null 2>&1 || \
		{ apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing >/dev/null; }; \
	else echo "missing system tools ($$missing): install them, or the tests that need them are skipped"; fi

# PYTEST_ARGS go to pytest: CI runs the suite on two workers (`make test PYTEST_ARGS="-n 2"`).
# Then the tests marked pandas3 once more with pandas 2 running as pandas 3 does (its str dtype
# for texts and copy-on-write: tests/conftest.py), where the installed pandas is 2.
test: setup
	$(PY) -m pytest $(PYTEST_ARGS); status=$$?; \
	VANTOR_PANDAS3_SEMANTICS=1 $(PY) -m pytest -p no:cacheprovider -q -m pandas3 $(PYTEST_ARGS) tests || status=1; \
	exit $$status

# Code nothing reaches: vulture at confidence 80 on src/, with the names signatures fix that the
# bodies do not read (ci/vulture_allowed.py).
deadcode: setup
	$(PY) -m vulture --min-confidence 80 src/ ci/vulture_allowed.py

demo: setup
	$(PY) examples/quickstart.py

# Serve the example dashboard notebook as a page (Voila) on loopback; open the address it prints.
# Another port: `make dashboard DASHBOARD_PORT=8900`.
DASHBOARD_PORT ?= 8866
dashboard: setup
	$(PY) -m vantor.dashboard.serve examples/dashboard.ipynb --port=$(DASHBOARD_PORT) --Voila.ip=127.0.0.1 \
		--VoilaConfiguration.show_tracebacks=True

# Peers of the benchmarks: those of the extra `bench` beside the package, and those that cannot
# import beside the package in an environment of their own. pygam declares SciPy below 1.17, which
# the pinned SciPy is not, so no resolver would install it; its splines fit on the pinned SciPy, so
# it goes in without its declared requirements (the extra brings its progress bar).
PYGAM := pygam>=0.12,<0.13
PEERS := benchmarks/.peers
$(VENV)/.bench: $(VENV)/.installed
	$(PY) -m pip install --quiet -c $(CONSTRAINTS) -e ".[all,bench]"
	$(PY) -m pip install --quiet --no-deps "$(PYGAM)"
	@touch $@

$(PEERS)/.installed: benchmarks/peers.txt
	$(PYTHON_BOOT) -m venv $(PEERS)
	$(PEERS)/bin/python -m pip install --quiet -r benchmarks/peers.txt
	@touch $@

# The default run keeps every benchmark at a size that still shows its ratio; FULL=1 runs the
# full sizes. Every ratio is collected into one table at the end, marked met or missed, followed
# by the slowest scripts and their times.
FULL ?=
bench: setup $(VENV)/.bench $(PEERS)/.installed
	@results=$$(mktemp); times=$$(mktemp); failed=""; \
	for script in benchmarks/bench_*.py; do [ -e "$$script" ] || continue; echo "== $$script"; start=$$(date +%s); \
		VANTOR_BENCH_RESULTS=$$results VANTOR_BENCH_FULL=$(FULL) $(PY) "$$script" || failed="$$failed $$script"; \
		spent=$$(( $$(date +%s) - start )); echo "   ($$script: $$spent s)"; echo "$$script $$spent" >> $$times; done; \
	echo; $(PY) benchmarks/_report.py $$results $$times; rm -f $$results $$times; \
	if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

clean:
	rm -rf $(VENV) build $(NODE) $(JS_DIR)/.installed $(PEERS)
