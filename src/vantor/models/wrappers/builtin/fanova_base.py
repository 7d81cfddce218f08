"""Export of a fitted tree ensemble's functional-ANOVA effects on its wrapper."""

from vantor.models.base import checks_dataset, checks_rows, thread_bound


class FANOVATreeInterpretBase:
    """Effect export of the tree-ensemble wrappers, through the tree-ensemble unwrapper."""

    @thread_bound
    @checks_rows
    def _effect_export(self, X, feature_names, feature_types):
        """The fitted model unwrapped on the rows of `X`, as an `EffectExport` of its own."""
        from vantor.testsuite.interpret.fanova.base import EffectExport
        from vantor.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

        unwrapper = InterpretEnsembleTree(
            self, purification=True, feature_names=feature_names, feature_types=feature_types
        )
        unwrapper.fit(X)
        # A random forest's effects are of its probability, the boosters' of their log-odds.
        return EffectExport(unwrapper.effects_, unwrapper.intercept_, unwrapper._predict_effect,
                            output_kind=getattr(unwrapper, "output_kind", "log-odds"))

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
        self._effect_export(X, feature_names, feature_types).write_onto(self)

    @checks_dataset
    def interpret(self, dataset):
        """The effects extracted on the data set's training rows and their views.

        The extraction is the views' own: the model keeps its export as it was.
        """
        from vantor.testsuite.interpret.fanova.base import InterpretFANOVA

        export = self._effect_export(dataset.train_x, dataset.feature_names, dataset.feature_types)
        return InterpretFANOVA(model=self, dataset=dataset, export=export)
