"""Shared machinery of the tests: metrics, distances and fairness measures."""
