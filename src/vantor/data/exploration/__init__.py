"""Exploratory analyses of a data set: summary, 1-D to 3-D views, correlation, PCA and UMAP."""
