"""Statistics behind the charts: row subsampling, histograms, densities and smoothing."""
