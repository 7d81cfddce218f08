"""Model explainers."""
