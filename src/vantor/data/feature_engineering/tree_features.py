"""Feature-engineering steps from a random forest grown on the target: proximity to landmarks,
a spectral embedding of the proximity graph, and a stretch along the leaf centroids."""

from ._step import fit_step, step_class, step_result, tarnel_class


def _forest_step(step, class_name, features, dataset, **params):
    transformer = tarnel_class("tree_ops", class_name)(**params)
    fit_step(step, transformer, features, dataset, supervised=True)
    return step_result(step, {"features": features, "dataset": dataset, **params})


@step_class("data_fe_rf_proximity")
class FERFProximity:
    """Nyström map of the forest proximity to landmark rows: columns rfp_0, rfp_1, ..."""

    def run(self, features=None, dataset="main", n_estimators=100, max_depth=6, n_landmarks=50):
        """Fits the forest-proximity map on the chosen columns and the target.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the forest is grown on. It reads the target: on a split data set "main" grows
            it on the active train rows and "test" is refused, so that no test row's target
            reaches the new columns.
        n_estimators, max_depth : int, default 100, 6
            The forest.
        n_landmarks : int, default 50
            Landmark rows (at most the rows fitted).
        """
        return _forest_step(self, "RFProximityTransformer", features, dataset, n_estimators=n_estimators,
                            max_depth=max_depth, n_landmarks=n_landmarks)  # fmt: skip


@step_class("data_fe_spectral_proximity")
class FESpectralProximity:
    """Spectral embedding of the forest-proximity graph: columns spe_0, spe_1, ..."""

    def run(self, features=None, dataset="main", n_estimators=100, max_depth=6, n_components=10):
        """Fits the spectral proximity embedding on the chosen columns and the target; its
        memory grows with the square of the rows fitted.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the forest is grown on. It reads the target: on a split data set "main" grows
            it on the active train rows and "test" is refused, so that no test row's target
            reaches the new columns.
        n_estimators, max_depth : int, default 100, 6
            The forest.
        n_components : int, default 10
            Spectral components (at most the rows fitted minus one).
        """
        return _forest_step(self, "SpectralProximityTransformer", features, dataset, n_estimators=n_estimators,
                            max_depth=max_depth, n_components=n_components)  # fmt: skip


@step_class("data_fe_direct_rs")
class FEDirectRS:
    """Stretch of the chosen columns along the forest's leaf centroids: columns drs_0, ..."""

    def run(self, features=None, dataset="main", n_estimators=50, max_depth=4, regularization=1e-08):
        """Fits the leaf-centroid stretch on the chosen columns and the target.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the forest is grown on. It reads the target: on a split data set "main" grows
            it on the active train rows and "test" is refused, so that no test row's target
            reaches the new columns.
        n_estimators, max_depth : int, default 50, 4
            The forest.
        regularization : float, default 1e-8
            Added to the diagonal before the square root.
        """
        return _forest_step(self, "DirectRSTransformer", features, dataset, n_estimators=n_estimators,
                            max_depth=max_depth, regularization=regularization)  # fmt: skip
