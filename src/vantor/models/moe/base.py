"""Mixture of experts: clusters of the training rows, one gate and one boosted expert per cluster.

The clusters come from given centres, k-means on the standardised cluster features, or the
learning trajectories ("ltc") of a boosted baseline's absolute residuals. Each gate is a small
boosted classifier of cluster membership; each expert is a copy of the template fitted on all
rows, weighted by the gate's membership probability. The mixture's output is the experts'
outputs averaged with the gates' probabilities as weights.
"""

import copy
import functools
import threading
from contextlib import contextmanager, nullcontext


import numpy as np
from sklearn.base import BaseEstimator, clone, is_classifier, is_regressor
from sklearn.calibration import CalibratedClassifierCV
from sklearn.cluster import KMeans
from sklearn.dummy import DummyClassifier
from sklearn.metrics import pairwise_distances
from sklearn.preprocessing import StandardScaler

from vantor.models.base import (FIT_CHECK_ROWS, NAME, PREDICTOR, SequenceOf, at_least, checks_dataset, checks_rows,
                                first_rows_prediction, refuse_beyond_float32, rounds, thread_bound)
from vantor.utils.optional import import_optional
from vantor.utils.threads import bounded_threads, model_threads, steps_side_by_side, thread_count

_CLUSTER_METHODS = ("ltc", "kmeans")
_CENTROID_SHAPE = "The shape of centroids does not match with n_clusters * self.n_cluster_features_."

# The settings `get_params` reports and `set_params` sets on the mixture itself, in order;
# every other key belongs to the expert template.
_OWN_PARAMETERS = (
    "name", "n_clusters", "cluster_method", "centroids", "calibration", "cv", "feature_names",
    "cluster_features", "gating_features", "ltc_baseline_n_estimators", "ltc_baseline_max_depth",
    "ltc_n_estimators", "ltc_max_depth", "expert",
)

# CatBoost keeps process-wide training state (its logger, its training folder), so its fits do
# not run side by side in one process; the other families fit in parallel.
_CATBOOST_FIT_LOCK = threading.Lock()


def _is_catboost(model):
    library_model = model.__dict__.get("estimator", model)
    return type(library_model).__module__.split(".")[0] == "catboost"


def _xgboost_model(model):
    """The XGBoost model `model` is or wraps, when it leaves its thread count to the library."""
    library_model = model.__dict__.get("estimator", model)
    if type(library_model).__module__.split(".")[0] != "xgboost":
        return None
    return library_model if getattr(library_model, "n_jobs", 0) is None else None


@contextmanager
def _thread_share(model, threads, copies=lambda: ()):
    """Within the block, XGBoost `model` (and the copies of it the block fits) use at most `threads` threads.

    The clusters are fitted side by side, and XGBoost's threads scale poorly on fits of this
    size: one thread a fit over several fits at once does the same work sooner than every
    thread a fit in turn, and grows the same trees (XGBoost's trees do not depend on its thread
    count). The block reads the fitted models' predictions within the share too: at the
    library's default each cluster's predictions would start a thread pool of their own. `model`
    and the fitted `copies()` get the library's default back afterwards, so that the fitted
    models predict as they would have. Models that set their own thread count, and other
    libraries, run as they are.
    """
    library_model = _xgboost_model(model)
    if library_model is None or threads is None:
        yield
        return
    library_model.n_jobs = threads
    try:
        yield
    finally:
        for each in (model, *copies()):
            own = each.__dict__.get("estimator", each)
            own.n_jobs = None
            booster = getattr(own, "_Booster", None)
            if booster is not None:
                booster.set_param({"nthread": 0})


def _fold_models(gate):
    return [fold.estimator for fold in getattr(gate, "calibrated_classifiers_", ())]


def _column_positions(names, feature_names, n_columns):
    if names is None:
        return list(range(n_columns))
    missing = [name for name in names if name not in feature_names]
    if missing:
        raise ValueError(f"Features {missing} are not among the feature names {list(feature_names)}.")
    return [feature_names.index(name) for name in names]


def _membership(gate, X_gating):
    return gate.predict_proba(X_gating)[:, -1]


class MoE(BaseEstimator):
    """Base of the mixture-of-experts regressor and classifier.

    Parameters
    ----------
    estimator : estimator
        Expert template, cloned once per cluster; fitted with sample weights and read through
        ``predict`` (regression) or ``decision_function`` (classification).
    n_clusters : int, default 10
        Clusters asked of k-means and of the trajectory clusterer; rows of `centroids`.
    cluster_method : {"ltc", "kmeans"}, default "ltc"
        How the rows are clustered when no `centroids` are given.
    centroids : array-like, optional
        Cluster centres in the units of the cluster features, ``n_clusters`` rows.
    calibration : bool, default True
        Wrap each gate in sigmoid probability calibration.
    cv : int, default 3
        Folds of that calibration.
    feature_names : list of str, optional
        Names of the columns of X ("X0", "X1", ... when None).
    cluster_features, gating_features : list of str, optional
        Columns that define the clusters and that the gates read; all columns when None.
    n_jobs : int, default -1
        Threads fitting the clusters' gates and experts.
    ltc_baseline_n_estimators, ltc_baseline_max_depth : int, default 300 and 2
        The boosted baseline of "ltc" clustering.
    ltc_n_estimators, ltc_max_depth : int, default 100 and 5
        The trajectory clusterer's boosting stages and depth.
    """

    # The boosting experts read X and y in float32.
    _float32 = True
    # Limits of the mixture's own settings, checked when `fit` starts.
    _own_constraints = {
        "n_clusters": [at_least(1)], "calibration": ["boolean"], "cv": [at_least(2)],
        "ltc_baseline_n_estimators": [rounds(1)], "ltc_baseline_max_depth": [at_least(1)],
        "ltc_n_estimators": [rounds(1)], "ltc_max_depth": [at_least(1)], "name": NAME, "cluster_method": [str],
        "centroids": [None, "array-like"], "feature_names": [None, SequenceOf(str)],
        "cluster_features": [None, SequenceOf([str, at_least(0)])], "gating_features": [None, SequenceOf([str, at_least(0)])],
        "expert": [str, PREDICTOR],
    }

    @property
    def _parameter_constraints(self):
        """Every setting `get_params` lists: the mixture's own limits, and the expert template's
        as its wrapper declares them, so that a setting the experts would refuse is refused
        before any cluster is fitted (the others its library checks when the experts fit)."""
        template = {} if self.estimator is None else self.estimator.get_params()
        declared = getattr(self.estimator, "_parameter_constraints", None) or {}
        return {**{key: declared.get(key, "no_validation") for key in template}, **self._own_constraints}

    def __init__(self, estimator, n_clusters=10, cluster_method="ltc", centroids=None, calibration=True, cv=3,
                 feature_names=None, cluster_features=None, gating_features=None, n_jobs=-1,
                 ltc_baseline_n_estimators=300, ltc_baseline_max_depth=2, ltc_n_estimators=100, ltc_max_depth=5):
        self.estimator = estimator
        self.n_clusters = n_clusters
        self.cluster_method = cluster_method
        self.centroids = centroids
        self.calibration = calibration
        self.cv = cv
        self.feature_names = feature_names
        self.cluster_features = cluster_features
        self.gating_features = gating_features
        self.n_jobs = n_jobs
        self.ltc_baseline_n_estimators = ltc_baseline_n_estimators
        self.ltc_baseline_max_depth = ltc_baseline_max_depth
        self.ltc_n_estimators = ltc_n_estimators
        self.ltc_max_depth = ltc_max_depth

    def __sklearn_is_fitted__(self):
        return getattr(self, "is_fitted_", False) is True

    def set_params(self, **params):
        """Set the mixture's own settings; pass every other key, one at a time, to the template."""
        for key, value in params.items():
            if key in _OWN_PARAMETERS:
                setattr(self, key, value)
            else:
                self.estimator.set_params(**{key: value})
        return self

    def get_params(self, deep=True):
        """The mixture's own settings (the name as given), then the template's parameters.

        On equal keys the template's parameter wins, except for "name".
        """
        params = {name: getattr(self, name, None) for name in _OWN_PARAMETERS}
        params["name"] = self.__dict__.get("_name")
        # The template's own name is not the mixture's.
        template = {} if self.estimator is None else self.estimator.get_params()
        params.update({key: value for key, value in template.items() if key != "name"})
        return params

    # ------------------------------------------------------------------ fitting

    @thread_bound
    def fit_cluster(self, cluster_id, cluster_labels, X, y, sample_weight, **kwargs):
        """Fit the gate and the expert of cluster `cluster_id`; returns (key, expert, gate)."""
        gated = self._gate_of(cluster_id, cluster_labels, X, sample_weight)
        return self._expert_of(gated, X, y, sample_weight, **kwargs)[:3]

    def _gate_of(self, cluster_id, cluster_labels, X, sample_weight):
        """The first half of `fit_cluster`: (cluster id, its fitted gate, the gate's weight of each row)."""
        from vantor.models.wrappers.builtin.xgboost import VtXGBClassifier

        # Within `fit`, the share of the threads this cluster's XGBoost fits may take.
        threads = self.__dict__.get("_cluster_threads", {}).get(cluster_id)
        member = (cluster_labels == cluster_id).astype(int)
        X_gating = X[:, self.gating_features_index_]
        if member.mean() < 1.0:
            gate = None
            if self.calibration:
                base = VtXGBClassifier(max_depth=1, random_state=0)
                calibrated = CalibratedClassifierCV(base, method="sigmoid", cv=self.cv)
                with _thread_share(base, threads, copies=lambda: _fold_models(calibrated)):
                    try:
                        gate = calibrated.fit(X_gating, member, sample_weight=sample_weight.astype(np.float32))
                    except Exception:
                        # Calibration refuses, for example, clusters with fewer rows than folds.
                        gate = None
                    if gate is not None:
                        weight = _membership(gate, X_gating)
            if gate is None:
                gate = VtXGBClassifier(max_depth=1, random_state=0)
                with _thread_share(gate, threads):
                    gate.fit(X_gating, member, sample_weight=sample_weight)
                    weight = _membership(gate, X_gating)
        else:
            gate = DummyClassifier(strategy="most_frequent")
            gate.fit(X_gating, member, sample_weight=sample_weight)
            weight = _membership(gate, X_gating)
        return cluster_id, gate, weight

    def _expert_of(self, gated, X, y, sample_weight, **kwargs):
        """The second half of `fit_cluster`, from the first's (cluster id, gate, weight): (key, expert,
        gate, the gate's weights of the rows the fit's finite check reads)."""
        cluster_id, gate, weight = gated
        threads = self.__dict__.get("_cluster_threads", {}).get(cluster_id)
        expert = clone(self.estimator)
        if _is_catboost(expert):
            with _CATBOOST_FIT_LOCK:
                expert.fit(X, y, sample_weight=sample_weight * weight, **kwargs)
        else:
            with _thread_share(expert, threads):
                expert.fit(X, y, sample_weight=sample_weight * weight, **kwargs)
        return str(cluster_id), expert, gate, weight[:FIT_CHECK_ROWS]

    @thread_bound
    def fit(self, X, y, sample_weight=None, **kwargs):
        """Cluster the rows, then fit every cluster's gate and expert; returns the mixture.

        Extra keyword options go to every expert's fit, not to the gates or the clustering.

        Raises
        ------
        ValueError
            For centroids of the wrong size, unknown cluster or gating feature names, and a
            `cluster_method` other than "ltc" or "kmeans" when no centroids are given.
        ImportError
            Without XGBoost (the gates'), naming the extra that installs it.
        """
        self._check_parameters()  # every setting, by name, before any of them is read
        # Every cluster's gate is an XGBoost model, whatever the experts' family.
        import_optional("vantor.models.wrappers.builtin.xgboost",
                        f"{type(self).__name__} (its gates are XGBoost models)")
        if self.estimator is None:
            expert = getattr(self, "expert", None)
            raise ValueError(f"expert must be one of ['xgboost', 'lightgbm', 'catboost'], got {expert!r}.")
        if self.centroids is None and self.cluster_method not in _CLUSTER_METHODS:
            raise ValueError(
                f"cluster_method must be 'ltc' or 'kmeans' when no centroids are given, got {self.cluster_method!r}."
            )
        # Until this fit completes, predictions must not mix its settings with an earlier fit's gates.
        self.is_fitted_ = False
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        n_columns = X.shape[1]
        if self.feature_names is None:
            self.feature_names_ = [f"X{i}" for i in range(n_columns)]
        else:
            self.feature_names_ = copy.deepcopy(self.feature_names)
        self.cluster_features_index_ = _column_positions(self.cluster_features, self.feature_names_, n_columns)
        self.gating_features_index_ = _column_positions(self.gating_features, self.feature_names_, n_columns)
        self.n_cluster_features_ = len(self.cluster_features_index_)
        X_cluster = X[:, self.cluster_features_index_]
        self.scaler_ = StandardScaler().fit(X_cluster)
        X_cluster_scaled = self.scaler_.transform(X_cluster)
        if self.centroids is not None:
            self._cluster_by_centroids(X_cluster_scaled)
        elif self.cluster_method == "ltc":
            self._cluster_by_trajectories(X, y, sample_weight)
        else:
            self._cluster_by_kmeans(X_cluster_scaled, sample_weight)

        self.estimators_ = {}
        self.pr_estimators_ = {}
        self.unique_labels_ = np.unique(self.cluster_labels_)
        self._cluster_threads = self._thread_shares()
        # With the clusters side by side, each XGBoost fit has its share of the threads, and the
        # BLAS and OpenMP pools of the rest (the calibration's libraries) are held to one thread
        # meanwhile: their idle workers would spin on the cores the fits need. They run only small
        # or row-by-row work there, whose results do not depend on the thread count.
        # The workers and their share are counted outside that bound: inside it the package's
        # count reads one. Each cluster is fitted in two steps, its gate and then its expert
        # (whose weights the gate gives): the threads take every gate in turn and each expert as
        # its gate ends, so that no thread waits idle while the last clusters fit, as whole
        # clusters dealt out `workers` at a time left it (five clusters on two threads: two
        # rounds of two, then one alone, its XGBoost held to one thread's OpenMP width).
        # A subclass's own `fit_cluster` is called once a cluster, as one step.
        own_steps = type(self).fit_cluster is MoE.fit_cluster
        workers = self._workers()
        share = max(self._cluster_threads.values(), default=None)
        try:
            with bounded_threads(1) if self._cluster_threads else nullcontext():
                results = steps_side_by_side(
                    [[functools.partial(self._gate_of, c, self.cluster_labels_, X, sample_weight),
                      functools.partial(self._expert_of, X=X, y=y, sample_weight=sample_weight, **kwargs)]
                     if own_steps else
                     [functools.partial(self.fit_cluster, cluster_id=c, cluster_labels=self.cluster_labels_, X=X,
                                        y=y, sample_weight=sample_weight, **kwargs)]
                     for c in self.unique_labels_],
                    workers, share=share)
        finally:
            self.__dict__.pop("_cluster_threads", None)
        for key, expert, gate, *_ in results:
            self.estimators_[key] = expert
            self.pr_estimators_[key] = gate
        if own_steps:
            # for the fit's finite check, read once (`_fit_check_predict`)
            self.__dict__["_fit_check_rows"] = (X[:FIT_CHECK_ROWS], [weights for *_, weights in results])
        self.is_fitted_ = True
        return self

    def _fit_check_predict(self):
        # The fit's finite check reads the prediction of the fit's first rows, whose gate weights
        # the fit made already: the gates' calibrated models (three a cluster) are not read
        # again, most of the check's time. Other rows, and a classifier's probabilities, are
        # read by the public prediction.
        found = self.__dict__.pop("_fit_check_rows", None)
        if found is None or not is_regressor(self):
            return None
        first_rows, weights = found

        def from_weights(X):
            # `get_raw_output`'s sums, from the same weights
            prediction, denominator = np.zeros(X.shape[0]), np.zeros(X.shape[0])
            for c, p in zip(self.unique_labels_, weights):
                prediction += p * self.estimators_[str(c)].predict(X)
                denominator += p
            output = prediction / denominator
            return refuse_beyond_float32(self, X, output) if self._float32 else output

        return first_rows_prediction(self, first_rows, from_weights)

    def _workers(self):
        # The clusters fitted side by side: `n_jobs` at most the package's setting.
        return min(model_threads(self.n_jobs), len(self.unique_labels_))

    def _thread_shares(self):
        # Every step of the clusters' fits takes its even share of the package's threads; None
        # leaves a fit its library's own thread count.
        workers = self._workers()
        if workers < 2:
            return {}
        return {c: max(1, thread_count() // workers) for c in self.unique_labels_}

    def _cluster_by_centroids(self, X_cluster_scaled):
        centroids = np.asarray(self.centroids, dtype=float)
        if centroids.size != self.n_clusters * self.n_cluster_features_:
            raise ValueError(_CENTROID_SHAPE)
        self.centroids_ = centroids.reshape(self.n_clusters, self.n_cluster_features_)
        self.centroids_scaled_ = self.scaler_.transform(self.centroids_)
        distances = pairwise_distances(X_cluster_scaled, self.centroids_scaled_, metric="euclidean")
        self.cluster_labels_ = np.argmin(distances, axis=1)

    def _cluster_by_trajectories(self, X, y, sample_weight):
        from vantor.models.wrappers.builtin.xgboost import VtXGBClassifier, VtXGBRegressor
        from vantor.utils.ltc import LearningTrajectoryCluster

        # Centres of an earlier clustering do not describe these clusters.
        for attribute in ("centroids_", "centroids_scaled_"):
            self.__dict__.pop(attribute, None)
        regression = is_regressor(self)
        baseline_type = VtXGBRegressor if regression else VtXGBClassifier
        baseline = baseline_type(max_depth=self.ltc_baseline_max_depth, n_estimators=self.ltc_baseline_n_estimators,
                                 random_state=0)
        baseline.fit(X, y, sample_weight=sample_weight)
        fitted = baseline.predict(X) if regression else baseline.predict_proba(X)[:, 1]
        response = np.abs(np.ravel(fitted) - np.ravel(y))
        clusterer = LearningTrajectoryCluster(
            n_clusters=self.n_clusters, n_estimators=self.ltc_n_estimators, max_depth=self.ltc_max_depth,
            task="Regression", traj_weighting="linear", learning_rate=0.05, traj_pca=None, random_state=0)
        clusterer.fit(X, response, sample_weight=sample_weight)
        self.cluster_labels_ = clusterer.predict(X)

    def _cluster_by_kmeans(self, X_cluster_scaled, sample_weight):
        kmeans = KMeans(n_clusters=self.n_clusters, random_state=0)
        kmeans.fit(X_cluster_scaled, sample_weight=sample_weight)
        self.cluster_labels_ = kmeans.predict(X_cluster_scaled)
        self.centroids_scaled_ = kmeans.cluster_centers_
        self.centroids_ = self.scaler_.inverse_transform(self.centroids_scaled_)

    # ------------------------------------------------------------------ outputs

    @thread_bound
    @checks_rows
    def get_raw_output(self, X):
        """The gate-weighted mean of the experts' outputs per row (log-odds for a classifier)."""
        X_gating = X[:, self.gating_features_index_]
        regression = is_regressor(self)
        prediction = np.zeros(X.shape[0])
        denominator = np.zeros(X.shape[0])
        for c in self.unique_labels_:
            key = str(c)
            p = _membership(self.pr_estimators_[key], X_gating)
            expert = self.estimators_[key]
            if regression:
                prediction += p * expert.predict(X)
            elif is_classifier(self):
                prediction += p * expert.decision_function(X)
            denominator += p
        return prediction / denominator

    @thread_bound
    @checks_rows
    def get_pr_weight(self, X):
        """Expert weights of one row: ((experts, 1) weights summing to 1, expert names)."""
        X_gating = X[:, self.gating_features_index_]
        expert_name = []
        weight = np.zeros((len(self.pr_estimators_), 1))
        for idx, (key, gate) in enumerate(self.pr_estimators_.items()):
            expert_name.append(key)
            weight[idx] = _membership(gate, X_gating)
        expert_name = np.array(expert_name)
        total = weight.sum()
        if total > 0:
            weight = weight / total
        return weight, expert_name

    @checks_dataset
    def interpret(self, dataset):
        """The mixture-of-experts interpreter of this model on `dataset`."""
        from vantor.testsuite.interpret.moe import InterpretMoeFANOVA

        return InterpretMoeFANOVA(model=self, dataset=dataset)
