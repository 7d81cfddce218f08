"""Column typing and loading helpers of the data set."""
