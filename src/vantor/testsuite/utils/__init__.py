"""Shared machinery of the tests: metrics, distances, fairness measures, scorers and clustering."""
