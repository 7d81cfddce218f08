"""Views of models in functional-ANOVA form: an intercept plus main and pairwise effects."""
