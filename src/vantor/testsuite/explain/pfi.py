"""Permutation feature importance of a model on one split."""

import numpy as np
import pandas as pd
from sklearn.inspection import permutation_importance

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.utils.metrics import accuracy_score
from vantor.utils.fast_paths import fast_path_applies
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult
from vantor.utils.threads import bounded_reads


def _accuracy(estimator, X, y):
    """What a scikit-learn classifier's own `score` gives: the accuracy of its predictions."""
    return accuracy_score(y, estimator.predict(X))


def _score_of(model):
    """The score the permutations are measured by: the model's own `score`, counted directly
    where that `score` declares itself the accuracy of the model's predictions."""
    from vantor.models.base import ACCURACY_OF_PREDICTIONS

    return _accuracy if fast_path_applies(model, ACCURACY_OF_PREDICTIONS, "score") else None


class PFIExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_pfi"

    @one_cache_per_run
    def run(self, dataset="test", sample_size=5000, n_repeats=10, random_state=0):
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        n_rows = X.shape[0]
        if sample_size is not None and n_rows > sample_size:
            # A local generator seeded by the run: the same call draws the same rows, and the
            # process-wide generator is left alone.
            rows = np.random.RandomState(random_state).choice(n_rows, sample_size, replace=False)
        else:
            rows = np.arange(n_rows)
        # Every read is of the sample's rows: their bound is opened once for all of them.
        with bounded_reads(self.model, len(rows)):
            answer = permutation_importance(estimator=self.model, X=X[rows], y=np.ravel(y[rows]),
                                            n_repeats=n_repeats, random_state=random_state,
                                            scoring=_score_of(self.model))
        importances = np.clip(np.asarray(answer.importances_mean), 0, np.inf)
        names = np.array(self.dataset.feature_names)
        order = np.argsort(importances)
        value = {"Name": names, "Importance": importances}
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=pd.DataFrame(value),
                                options=self._visualize(names[order], importances[order]))

    @staticmethod
    def _visualize(feature_names, feature_importance):
        fig = lumeplot.barplot(x=feature_names, y=feature_importance, orient="horizontal")
        fig.set_title("Permutation Feature Importance")
        fig.set_tooltip(precision=4)
        return fig.render()
