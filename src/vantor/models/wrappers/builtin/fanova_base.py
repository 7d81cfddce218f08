"""Export of a fitted tree ensemble's functional-ANOVA effects on its wrapper."""

from vantor.models.base import checks_rows, thread_bound


class FANOVATreeInterpretBase:
    """Effect export of the tree-ensemble wrappers, through the tree-ensemble unwrapper."""

    @thread_bound
    @checks_rows
    def extract_model_info(self, X, feature_names, feature_types):
        """Unwrap the fitted model on the rows of `X` into main effects and interactions.

        Sets `vantor_effects_`, `vantor_intercept_` and `predict_effect` (the unwrapper's own
        objects); a failure leaves the previous export in place.

        Raises
        ------
        ValueError
            "Not supported estimator." for an unknown class, "Does not support max_depth > 2."
            when the depth is missing or too large.
        """
        from vantor.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

        unwrapper = InterpretEnsembleTree(
            self, purification=True, feature_names=feature_names, feature_types=feature_types
        )
        unwrapper.fit(X)
        self.vantor_effects_ = unwrapper.effects_
        self.vantor_intercept_ = unwrapper.intercept_
        self.predict_effect = unwrapper._predict_effect

    def interpret(self, dataset):
        """Re-extract the effects on the data set's training rows and return their views."""
        from vantor.testsuite.interpret.fanova.base import InterpretFANOVA

        self.extract_model_info(
            X=dataset.train_x, feature_names=dataset.feature_names, feature_types=dataset.feature_types
        )
        return InterpretFANOVA(model=self, dataset=dataset)
