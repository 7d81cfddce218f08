"""Rendering of chart option trees: pages, notebook display, export and the local server."""
