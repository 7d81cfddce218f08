"""How a model's score holds up on the worst fraction of a split's rows."""

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.model_selection import train_test_split

from lumeplot import lineplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import (coded_target, data_info, default_metric, descending, shared_positions,
                                              weights_at)
from vantor.utils.helper import call_inputs
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.results import ListedOnRead, ValidationResult

_DEFAULT_ALPHAS = tuple(round(0.1 * k, 1) for k in range(1, 11))
# Components whose variance is this small next to the largest carry no spread of their own
# (a constant column, fewer rows than columns): dividing by it would give infinite or NaN T².
_NEGLIGIBLE_VARIANCE = 1e-12


def _listed_value(dataset, order, scores):
    """The result's value from the rows by decreasing worstness and each fraction's (score,
    number of worst rows)."""
    ranked = shared_positions(order)
    return {alpha: {"score": score,
                    "data_info": data_info(dataset, ranked(slice(0, n_worst)), ranked(slice(n_worst, None)),
                                           "Non-resilient")}
            for alpha, (score, n_worst) in scores.items()}


class ResilienceTest(TestBase):
    """Scores of a model on the worst rows of a split, by one of four notions of worstness.

    "worst-sample" ranks rows by absolute residual, "outer-sample" by Hotelling's T² in
    principal-component space, "hard-sample" by a meta-model's probability that the row is
    hard, "worst-cluster" by the mean absolute residual of the row's k-means cluster.
    Built from a data set and a fitted model, which it only reads.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset=dataset, model=model)
        self.key = "diagnose_resilience"

    @staticmethod
    def _eval_worst_samples(y, prediction):
        """Absolute residual of every row."""
        return np.abs(np.ravel(y) - np.ravel(prediction)).astype(float)

    @staticmethod
    def _eval_outer_samples(X):
        """Hotelling's T² of every row over the principal components that carry variance."""
        pca = PCA(random_state=0).fit(X)
        scores = pca.transform(X)
        variance = pca.explained_variance_
        kept = variance > _NEGLIGIBLE_VARIANCE * variance.max() if variance.size else variance > 0
        return np.sum(scores[:, kept] ** 2 / variance[kept], axis=1)

    @staticmethod
    def _eval_hard_samples(X, y, random_state=0):
        """Probability, by a classifier of residual hardness, that each row is hard."""
        from vantor.utils.optional import import_optional

        xgboost = import_optional("xgboost", "The resilience test's method 'hard-sample'")
        XGBClassifier, XGBRegressor = xgboost.XGBClassifier, xgboost.XGBRegressor
        X_train, X_test, y_train, y_test = train_test_split(X, np.ravel(y), test_size=0.5,
                                                            random_state=random_state)
        from vantor.models.wrappers.builtin.xgboost import XGBOOST_CELLS_PER_THREAD
        from vantor.utils.adapters.xgboost_parts import MATRIX_BUILDERS
        from vantor.utils.interrupts import methods_held
        from vantor.utils.threads import sized_threads

        # on the threads the rows are worth, as the wrappers fit XGBoost left without n_jobs, and
        # with the matrices' reading held as theirs is
        regressor = XGBRegressor(n_estimators=100, max_depth=8, random_state=random_state)
        with sized_threads(X_train, XGBOOST_CELLS_PER_THREAD), methods_held(regressor, MATRIX_BUILDERS):
            regressor.fit(X_train, y_train)
        residual = np.abs(y_test - regressor.predict(X_test))
        hard = np.zeros(len(residual), dtype=int)
        hard[descending(residual)[: int(0.5 * len(residual))]] = 1
        classifier = XGBClassifier(n_estimators=100, max_depth=8, random_state=random_state)
        with sized_threads(X_test, XGBOOST_CELLS_PER_THREAD), methods_held(classifier, MATRIX_BUILDERS):
            classifier.fit(X_test, hard)
        return classifier.predict_proba(X)[:, 1].astype(float)

    @staticmethod
    def _eval_worst_cluster(X, y, prediction, n_clusters=10, random_state=0):
        """Mean absolute residual of each row's k-means cluster of `X`."""
        residual = np.abs(np.ravel(y) - np.ravel(prediction))
        labels = KMeans(n_clusters=n_clusters, random_state=random_state).fit(X).labels_
        worstness = np.zeros(len(residual))
        for k in range(n_clusters):
            members = labels == k
            if members.any():
                worstness[members] = residual[members].mean()
        return worstness

    def _worstness(self, method, X, y, prediction, n_clusters, random_state):
        if method == "worst-sample":
            return self._eval_worst_samples(y=y, prediction=prediction)
        if method == "outer-sample":
            return self._eval_outer_samples(X=X)
        if method == "hard-sample":
            return self._eval_hard_samples(X=X, y=y, random_state=random_state)
        if method == "worst-cluster":
            return self._eval_worst_cluster(X, y, prediction=prediction, n_clusters=n_clusters,
                                            random_state=random_state)
        raise ValueError(f"Invalid method {method!r}; expected one of "
                         "['worst-sample', 'outer-sample', 'hard-sample', 'worst-cluster'].")

    @one_cache_per_run
    def run(self, dataset="test", method="worst-sample", metric=None, alphas=None, n_clusters=10, random_state=0):
        """Score the model on the worst fraction of rows, for every fraction of `alphas`.

        Parameters
        ----------
        dataset : str
            The split to test.
        method : {"worst-sample", "outer-sample", "hard-sample", "worst-cluster"}
            The notion of worstness.
        metric : str or None
            A metric name; none means the task's default.
        alphas : sequence of float or None
            Fractions of worst rows; none means 0.1, 0.2, ..., 1.0.
        n_clusters : int
            Clusters of "worst-cluster".
        random_state : int
            Seed of "hard-sample" and "worst-cluster".

        Returns
        -------
        ValidationResult
            `value` maps each fraction to its "score" and "data_info"; `table` holds the scores.
        """
        inputs = call_inputs()
        alphas = _DEFAULT_ALPHAS if alphas is None else alphas
        metric = default_metric(self, metric)
        X, y, sample_weight = self.cache.data(dataset)
        y = coded_target(self, y)
        _, score_func, predict_func = get_scorer_funcs(self.model, metric, cache=self.cache)
        prediction = np.ravel(predict_func(X))
        worstness = self._worstness(method, X, y, prediction, n_clusters, random_state)
        y = np.ravel(y)
        order = descending(worstness)
        # Each fraction's score and number of worst rows; its lists of rows are made when the
        # value is read.
        scores = {}
        for alpha in alphas:
            if alpha in scores:
                continue
            n_worst = int(len(order) * alpha)
            worst = order[:n_worst]
            scores[alpha] = (score_func(y=y[worst], prediction=prediction[worst],
                                        sample_weight=weights_at(sample_weight, worst)), n_worst)
        table = pd.DataFrame({metric: [score for score, _ in scores.values()]}, index=list(scores))
        # One 1-D column of scores: a 2-D column would make the y-axis a category axis of its texts.
        fig = lineplot(x=list(table.index), y=table[metric].to_numpy(), label=[metric] * len(table))
        fig.set_tooltip(precision=4)
        fig.set_title("Resilience Performance")
        fig.set_xaxis(axis_name="Fractions of Worst Samples")
        fig.set_yaxis(axis_name=metric)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=ListedOnRead(_listed_value, dataset, order, scores), table=table,
                                options=fig.render())
