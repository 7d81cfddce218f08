"""Tests, explainers, comparisons and interpretations of models on a data set."""
