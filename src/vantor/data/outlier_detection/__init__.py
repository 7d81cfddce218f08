"""Outlier detection on the rows of a data split."""
