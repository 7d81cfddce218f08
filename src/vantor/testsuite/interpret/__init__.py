"""Interpretation of fitted models: functional-ANOVA views, linear models and decision trees."""
