"""The data set every script starts from: storage, analyses and the two preparation queues."""

import numpy as np

from vantor.data.feature_selection.base import FeatureSelection
from vantor.data.feature_engineering.bivector import FEBivector, FEWedgeBivector
from vantor.data.feature_engineering.kinematics import FEKinematics
from vantor.data.feature_engineering.phase import FEPhaseEncoder
from vantor.data.feature_engineering.rotation import FEShear, FEWhitening
from vantor.data.feature_engineering.row_geometry import FEBladeSpectrum, FEDensity
from vantor.data.feature_engineering.shape import FEGradeRatio, FEMultiGradeShape
from vantor.data.feature_engineering.tree_features import FEDirectRS, FERFProximity, FESpectralProximity
from vantor.data.feature_selection.corr import FeatureSelectCORR
from vantor.data.feature_selection.rcit import FeatureSelectRCIT
from vantor.data.feature_selection.xgbpfi import FeatureSelectXGBPFI
from vantor.data.outlier_detection.cblof import ODCBLOF
from vantor.data.outlier_detection.isolation_forest import ODIsolationForest
from vantor.data.outlier_detection.pca import ODPCA
from vantor.data.preprocessing.binning import NumericalBinning
from vantor.data.preprocessing.encoding import CategoricalEncoding
from vantor.data.preprocessing.imputataion import DataImputation
from vantor.data.preprocessing.scaling import NumericalScaling
from vantor.data.outlier_detection.base import OutlierDetection
from vantor.data.preprocessing.base import Preprocessing
from vantor.data.exploration.base import (
    EDA1D, EDA2D, EDA3D, EDAPCA, EDAUMAP, DataExplorer, DataSummary, EDACorrelation)
from vantor.data.feature_engineering.base import FeatureEngineering
from vantor.data.base import DataSetBase
from vantor.data.data_tests.data_drift import DataDriftTest
from vantor.data.subsampling.base import SubSampling
from vantor.data.subsampling.random import SubsampleRandom
from vantor.utils.helper import add_docs
from vantor.utils.mlflow import log_run_file
from vantor.utils.registry import check_registry_name
from vantor.utils.state import changes_state


class LocalDataSet(DataSetBase):
    def __init__(self, name="dataset", experiment_name="default"):
        super().__init__(name=name, experiment_name=experiment_name)
        self.__explorer = DataExplorer(dataset=self)
        self.__preprocessing = Preprocessing(dataset=self)
        self.__feature_engineering = FeatureEngineering(dataset=self)
        self.__feature_selection = FeatureSelection(dataset=self)
        self.__outlier_detection = OutlierDetection(dataset=self)
        self.__subsampling = SubSampling(dataset=self)
        self.__data_testing = DataDriftTest(dataset=self)
        # Engineering steps whose columns the current processed frames carry, in order; extra
        # splits re-derived from their raw frames get the same ones, so they keep the main
        # frame's columns.
        self.__engineered_steps = []
        self._init_mlflow_settings()
        self.plot = self.eda_1d

    @property
    def __preprocessing(self):
        # A registered state whose reading was put off (`_load_registered_frames`) is read on the
        # first use of the preprocessing.
        self._take_deferred_state()
        return self.__dict__["_LocalDataSet__preprocessing"]

    @__preprocessing.setter
    def __preprocessing(self, run):
        self.__dict__["_LocalDataSet__preprocessing"] = run

    def _replace_raw(self, data, owned):
        super()._replace_raw(data, owned)
        # New rows start afresh: no preparation or engineering step of the former rows, run or
        # queued, replays on them, and a registered state whose reading was put off is dropped unread.
        self.__dict__.pop("_deferred_state", None)
        self.__dict__["_LocalDataSet__preprocessing"].forget()
        self.__feature_engineering.forget()
        self.__engineered_steps = []

    # --- exploration -------------------------------------------------------------------------

    @add_docs(DataSummary.run.__doc__)
    def summary(self, dataset="main"):
        return self.__explorer.summary(dataset=dataset)

    @add_docs(EDA1D.run.__doc__)
    def eda_1d(self, feature, dataset="main", plot_type="density", bins=10, sample_size=None, random_state=0):
        return self.__explorer.eda_1d(
            feature=feature, dataset=dataset, plot_type=plot_type, bins=bins, sample_size=sample_size,
            random_state=random_state,
        )

    @add_docs(EDA2D.run.__doc__)
    def eda_2d(
        self, feature_x, feature_y, feature_color=None, dataset="main", sample_size=None, smoother_order=None,
        random_state=0,
    ):
        return self.__explorer.eda_2d(
            feature_x=feature_x, feature_y=feature_y, feature_color=feature_color, dataset=dataset,
            sample_size=sample_size, smoother_order=smoother_order, random_state=random_state,
        )

    @add_docs(EDA3D.run.__doc__)
    def eda_3d(
        self, feature_x, feature_y, feature_z, feature_color=None, dataset="main", sample_size=1000, random_state=0
    ):
        return self.__explorer.eda_3d(
            feature_x=feature_x, feature_y=feature_y, feature_z=feature_z, feature_color=feature_color,
            dataset=dataset, sample_size=sample_size, random_state=random_state,
        )

    @add_docs(EDACorrelation.run.__doc__)
    def eda_correlation(self, features=None, dataset="main", method="pearson", sample_size=None, random_state=0):
        return self.__explorer.eda_correlation(
            features=features, dataset=dataset, method=method, sample_size=sample_size, random_state=random_state
        )

    @add_docs(EDAPCA.run.__doc__)
    def eda_pca(
        self, features=None, n_components=None, dataset="main", sample_size=None, categorical_encoding="ordinal",
        random_state=0,
    ):
        return self.__explorer.eda_pca(
            features=features, n_components=n_components, dataset=dataset, sample_size=sample_size,
            categorical_encoding=categorical_encoding, random_state=random_state,
        )

    @add_docs(EDAUMAP.run.__doc__)
    def eda_umap(
        self, features=None, n_neighbors=15, n_components=2, metric="euclidean", dataset="main", sample_size=None,
        categorical_encoding="ordinal", random_state=0,
    ):
        return self.__explorer.eda_umap(
            features=features, n_neighbors=n_neighbors, n_components=n_components, metric=metric,
            dataset=dataset, sample_size=sample_size, categorical_encoding=categorical_encoding,
            random_state=random_state,
        )

    # --- preprocessing queue -----------------------------------------------------------------

    @changes_state
    @add_docs(DataImputation.run.__doc__)
    def impute_missing(
        self, features=None, dataset="main", method="mean", fill_value=None, missing_values=np.nan,
        special_values=None, add_indicators=True,
    ):
        self.__preprocessing.impute_missing(
            features=features, dataset=dataset, method=method, fill_value=fill_value,
            missing_values=missing_values, special_values=special_values, add_indicators=add_indicators,
        )

    @changes_state
    @add_docs(NumericalScaling.run.__doc__)
    def scale_numerical(self, features=None, dataset="main", method="minmax", minmax_range=(0, 1), n_quantiles=1000):
        self.__preprocessing.scale_numerical(
            features=features, dataset=dataset, method=method, minmax_range=minmax_range, n_quantiles=n_quantiles
        )

    @changes_state
    @add_docs(NumericalBinning.run.__doc__)
    def bin_numerical(self, features=None, dataset="main", method="uniform", bins=10):
        self.__preprocessing.bin_numerical(features=features, dataset=dataset, method=method, bins=bins)

    @changes_state
    @add_docs(CategoricalEncoding.run.__doc__)
    def encode_categorical(self, features=None, dataset="main", method="ordinal", target=None):
        self.__preprocessing.encode_categorical(features=features, dataset=dataset, method=method, target=target)

    def _preprocess_data(self):
        """Re-derive every processed extra split from its raw frame: the executed preprocessing
        steps, then the engineering steps the processed main frame carries."""
        for name in self.get_extra_data_list():
            frame = self.__preprocessing.transform(self.raw_extra_data[name])
            frame = self.__feature_engineering.engineer_steps(frame, self.__engineered_steps)
            self._set_extra_data(name=name, data=frame)

    def _refuse_new_split(self):
        """A step fitted on the rows of "train" or "test" learnt from those rows: after a new
        split some of them are rows of the other split, and the step's columns would carry them
        into every fit and score. Refused before anything changes, naming the way on."""
        for queue, reset in ((self.__preprocessing, "reset_preprocess()"),
                             (self.__feature_engineering, "reset_feature_engineering()")):
            for step in queue.get_status()["executed_steps"]:
                split = step["kwargs"].get("dataset")
                if split in ("train", "test"):
                    raise ValueError(
                        f"The step {step['name']!r} was fitted on the {split!r} rows of the current split, and a new "
                        f"split would leave it fitted on rows of the other split: call {reset} first, split anew, "
                        "then queue and run the steps again."
                    )
                learnt = getattr(step["test_obj"], "target_rows_", None)
                if learnt in ("main", "train", "test"):
                    raise ValueError(
                        f"The step {step['name']!r} learnt from the targets of the {learnt!r} rows (it reads the "
                        "target), and a new split would put some of those rows among the test rows, whose targets "
                        f"its columns would carry into every fit and score: call {reset} first, split anew, then "
                        "queue and run the step again (on a split data set it learns from the train rows only)."
                    )

    def get_preprocessor(self):
        """The data set's preprocessing pipeline itself (its `get_status()` shows the queue)."""
        return self.__preprocessing

    @changes_state
    def reset_preprocess(self):
        """Empty the preprocessing queue and make the raw frames current again, with the meta
        information from before the latest preprocessing run."""
        self.__preprocessing.reset()
        self.__engineered_steps = []
        self._set_data()
        self._set_extra_data()

    @changes_state
    def preprocess(self):
        """Run the queued preprocessing steps on the raw frame, then on every extra split."""
        self.__preprocessing.preprocess(self.to_df(raw_data=True))
        self.__engineered_steps = []
        self._preprocess_data()

    def transform(self, data):
        """Replay the executed preprocessing steps on a frame with the raw columns."""
        return self.__preprocessing.transform(data)

    def inverse_transform(self, data):
        """Undo the executed preprocessing steps on a frame in the preprocessed layout."""
        return self.__preprocessing.inverse_transform(data)

    # --- feature-engineering queue -----------------------------------------------------------

    @changes_state
    @add_docs(FEBivector.run.__doc__)
    def fe_bivector(self, features=None, dataset="main", max_features=300, selection="variance"):
        self.__feature_engineering.fe_bivector(
            features=features, dataset=dataset, max_features=max_features, selection=selection
        )

    @changes_state
    @add_docs(FEWedgeBivector.run.__doc__)
    def fe_wedge_bivector(self, features=None, dataset="main", max_features=300, selection="variance"):
        self.__feature_engineering.fe_wedge_bivector(
            features=features, dataset=dataset, max_features=max_features, selection=selection
        )

    @changes_state
    @add_docs(FEWhitening.run.__doc__)
    def fe_whitening(self, features=None, dataset="main", regularization=1e-8):
        self.__feature_engineering.fe_whitening(features=features, dataset=dataset, regularization=regularization)

    @changes_state
    @add_docs(FEShear.run.__doc__)
    def fe_shear(self, features=None, dataset="main", threshold=0.0):
        self.__feature_engineering.fe_shear(features=features, dataset=dataset, threshold=threshold)

    @changes_state
    @add_docs(FEGradeRatio.run.__doc__)
    def fe_grade_ratio(self, features=None, dataset="main", max_triplets=50, regularization=1e-8):
        self.__feature_engineering.fe_grade_ratio(
            features=features, dataset=dataset, max_triplets=max_triplets, regularization=regularization
        )

    @changes_state
    @add_docs(FEMultiGradeShape.run.__doc__)
    def fe_multi_grade_shape(self, features=None, dataset="main", grades=None, n_bins=5, regularization=1e-8):
        self.__feature_engineering.fe_multi_grade_shape(
            features=features, dataset=dataset, grades=grades, n_bins=n_bins, regularization=regularization
        )

    @changes_state
    @add_docs(FEDensity.run.__doc__)
    def fe_density(self, features=None, dataset="main", bandwidth="median", n_reference=500, log_density=True):
        self.__feature_engineering.fe_density(
            features=features, dataset=dataset, bandwidth=bandwidth, n_reference=n_reference,
            log_density=log_density,
        )

    @changes_state
    @add_docs(FEBladeSpectrum.run.__doc__)
    def fe_blade_spectrum(self, features=None, dataset="main", n_neighbors=10):
        self.__feature_engineering.fe_blade_spectrum(features=features, dataset=dataset, n_neighbors=n_neighbors)

    @changes_state
    @add_docs(FERFProximity.run.__doc__)
    def fe_rf_proximity(self, features=None, dataset="main", n_estimators=100, max_depth=6, n_landmarks=50):
        self.__feature_engineering.fe_rf_proximity(
            features=features, dataset=dataset, n_estimators=n_estimators, max_depth=max_depth,
            n_landmarks=n_landmarks,
        )

    @changes_state
    @add_docs(FESpectralProximity.run.__doc__)
    def fe_spectral_proximity(self, features=None, dataset="main", n_estimators=100, max_depth=6, n_components=10):
        self.__feature_engineering.fe_spectral_proximity(
            features=features, dataset=dataset, n_estimators=n_estimators, max_depth=max_depth,
            n_components=n_components,
        )

    @changes_state
    @add_docs(FEDirectRS.run.__doc__)
    def fe_direct_rs(self, features=None, dataset="main", n_estimators=50, max_depth=4, regularization=1e-8):
        self.__feature_engineering.fe_direct_rs(
            features=features, dataset=dataset, n_estimators=n_estimators, max_depth=max_depth,
            regularization=regularization,
        )

    @changes_state
    @add_docs(FEPhaseEncoder.run.__doc__)
    def fe_phase_encoder(self, features=None, dataset="main", n_thresholds=5, include_original=False):
        self.__feature_engineering.fe_phase_encoder(
            features=features, dataset=dataset, n_thresholds=n_thresholds, include_original=include_original
        )

    @changes_state
    @add_docs(FEKinematics.run.__doc__)
    def fe_kinematics(self, features=None, dataset="main", n_timesteps=None, n_features_per_step=None):
        self.__feature_engineering.fe_kinematics(
            features=features, dataset=dataset, n_timesteps=n_timesteps, n_features_per_step=n_features_per_step
        )

    def _engineer_extra_data(self, steps=None):
        """Engineer every processed extra split with ``steps`` (default: every executed step)."""
        steps = self.__feature_engineering.get_status()["executed_steps"] if steps is None else steps
        for name in self.get_extra_data_list():
            frame = self.__feature_engineering.engineer_steps(self.extra_data[name], steps)
            self._set_extra_data(name=name, data=frame)

    def get_feature_engineer(self):
        """The data set's feature-engineering pipeline itself."""
        return self.__feature_engineering

    @changes_state
    def reset_feature_engineering(self):
        """Empty the engineering queue and make the frames as they were before engineering
        current again: the preprocessed ones when preprocessing has run, else the raw ones."""
        self.__feature_engineering.reset()
        self.__engineered_steps = []
        if self.__preprocessing.get_status()["executed_steps"]:
            self._set_data(data=self.__preprocessing.transform(self.to_df(raw_data=True)))
            self._preprocess_data()
        else:
            self._set_data()
            self._set_extra_data()

    @changes_state
    def engineer_features(self):
        """Run the queued engineering steps on the processed frame, then on every extra split
        (each split gets the steps of this run only, as its earlier columns are already in)."""
        executed = self.__feature_engineering.get_status()["executed_steps"]
        before = len(executed)
        self.__feature_engineering.engineer(self.to_df())
        new_steps = list(self.__feature_engineering.get_status()["executed_steps"][before:])
        self.__engineered_steps = self.__engineered_steps + new_steps
        self._engineer_extra_data(steps=new_steps)

    def transform_features(self, data):
        """Append the columns of every executed engineering step to a frame."""
        return self.__feature_engineering.transform(data)

    # --- feature selection and outliers ------------------------------------------------------

    @add_docs(FeatureSelectCORR.run.__doc__)
    def feature_select_corr(self, dataset="train", method="pearson", threshold=0.2, random_state=0):
        return self.__feature_selection.feature_select_corr(
            dataset=dataset, method=method, threshold=threshold, random_state=random_state
        )

    @add_docs(FeatureSelectXGBPFI.run.__doc__)
    def feature_select_xgbpfi(self, dataset="train", n_repeats=10, threshold=0.1, random_state=0):
        return self.__feature_selection.feature_select_xgbpfi(
            dataset=dataset, n_repeats=n_repeats, threshold=threshold, random_state=random_state
        )

    @add_docs(FeatureSelectRCIT.run.__doc__)
    def feature_select_rcit(
        self, dataset="train", threshold=1e-6, n_fourier=25, n_fourier2=5, n_forwards=2, random_state=0
    ):
        return self.__feature_selection.feature_select_rcit(
            dataset=dataset, threshold=threshold, n_fourier=n_fourier, n_fourier2=n_fourier2,
            n_forwards=n_forwards, random_state=random_state,
        )

    @add_docs(ODPCA.run.__doc__)
    def detect_outlier_pca(
        self, dataset="main", threshold=0.99, cumulative_variance_threshold=0.9, method="mahalanobis",
        sparse_pca=False, alpha=1.0, random_state=0,
    ):
        return self.__outlier_detection.detect_outlier_pca(
            dataset=dataset, threshold=threshold, cumulative_variance_threshold=cumulative_variance_threshold,
            method=method, sparse_pca=sparse_pca, alpha=alpha, random_state=random_state,
        )

    @add_docs(ODIsolationForest.run.__doc__)
    def detect_outlier_isolation_forest(self, dataset="main", threshold=0.99, n_estimators=100, random_state=0):
        return self.__outlier_detection.detect_outlier_isolation_forest(
            dataset=dataset, threshold=threshold, n_estimators=n_estimators, random_state=random_state
        )

    @add_docs(ODCBLOF.run.__doc__)
    def detect_outlier_cblof(
        self, dataset="main", threshold=0.99, method="kmeans", n_clusters=10, cluster_threshold=0.1,
        use_weights=False, random_state=0,
    ):
        return self.__outlier_detection.detect_outlier_cblof(
            dataset=dataset, threshold=threshold, method=method, n_clusters=n_clusters,
            cluster_threshold=cluster_threshold, use_weights=use_weights, random_state=random_state,
        )

    # --- subsampling and drift ---------------------------------------------------------------

    @add_docs(SubsampleRandom.run.__doc__)
    def subsample_random(self, dataset="main", sample_size=0.2, shuffle=True, stratify=None, random_state=0):
        return self.__subsampling.subsample_random(
            dataset=dataset, sample_size=sample_size, shuffle=shuffle, stratify=stratify, random_state=random_state
        )

    @add_docs(DataDriftTest.run.__doc__)
    def data_drift_test(
        self, dataset1="train", dataset2="test", sample_idx1=None, sample_idx2=None, name1=None, name2=None,
        distance_metric="PSI", psi_method="uniform", psi_bins=10,
    ):
        return self.__data_testing.run(
            dataset1=dataset1, dataset2=dataset2, sample_idx1=sample_idx1, sample_idx2=sample_idx2,
            name1=name1, name2=name2, distance_metric=distance_metric, psi_method=psi_method, psi_bins=psi_bins,
        )

    # --- preprocessing state -----------------------------------------------------------------

    def save_preprocessing(self, path_or_buf, run_id):
        """Write the preprocessing state to ``<path_or_buf>.pkl`` (None: ``./<name>.pkl``) with
        dill and add the file to the tracking-store run ``run_id``."""
        if path_or_buf is None:
            check_registry_name(self.name, "data set name")
            path = "./" + self.name + ".pkl"
        else:
            path = str(path_or_buf) + ".pkl"
        self.__preprocessing.save(path)
        log_run_file(self.mlflow_client, run_id, path)

    @changes_state
    def load_preprocessing(self, path_or_buf):
        """Read a preprocessing state written by `save_preprocessing` from the file named; the
        steps in it are bound to this data set and can replay and undo their work at once.

        Loading unpickles the file with dill, which runs code from it: load only a file you name
        yourself and trust. The data set itself calls this only for the file of a registered
        data set whose run folder lies inside the tracking store's artifact folder (checked
        after resolving links). The frames and the meta information are left as they are;
        nothing is re-run.
        """
        self.__preprocessing.load(path_or_buf)
