"""Public GAMI-Net regressor and binary classifier, with the teachers of their warm starts."""

import numpy as np
from sklearn.model_selection import train_test_split
from sklearn.utils.extmath import softmax

from vantor.models.base import (BinaryClassifierMixin, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor, thread_bound)
from vantor.models.gaminet.base import GAMINet, torch

__all__ = ["VtGAMINetRegressor", "VtGAMINetClassifier"]


def _public_init(self, name: str = None, feature_names=None, feature_types=None, interact_num=10,
                 subnet_size_main_effect=(20,), subnet_size_interaction=(20, 20), activation_func="ReLU",
                 max_epochs=(1000, 1000, 1000), learning_rates=(0.001, 0.001, 0.0001),
                 early_stop_thres=("auto", "auto", "auto"), batch_size=1000, batch_size_inference=10000,
                 max_iter_per_epoch=100, val_ratio=0.2, warm_start=True, gam_sample_size=5000,
                 mlp_sample_size=1000, heredity=True, reg_clarity=0.1, loss_threshold=0.01, reg_mono=0.1,
                 mono_increasing_list=(), mono_decreasing_list=(), mono_sample_size=1000,
                 include_interaction_list=(), boundary_clip=True, normalize=True, verbose=False, n_jobs=10,
                 device=None, random_state=0):
    self.name = name
    GAMINet.__init__(
        self, loss_fn=self._new_loss(), feature_names=feature_names, feature_types=feature_types,
        interact_num=interact_num, subnet_size_main_effect=subnet_size_main_effect,
        subnet_size_interaction=subnet_size_interaction, activation_func=activation_func,
        max_epochs=max_epochs, learning_rates=learning_rates, early_stop_thres=early_stop_thres,
        batch_size=batch_size, batch_size_inference=batch_size_inference, max_iter_per_epoch=max_iter_per_epoch,
        val_ratio=val_ratio, warm_start=warm_start, gam_sample_size=gam_sample_size,
        mlp_sample_size=mlp_sample_size, heredity=heredity, loss_threshold=loss_threshold,
        reg_clarity=reg_clarity, reg_mono=reg_mono, mono_sample_size=mono_sample_size,
        mono_increasing_list=mono_increasing_list, mono_decreasing_list=mono_decreasing_list,
        include_interaction_list=include_interaction_list, boundary_clip=boundary_clip, normalize=normalize,
        verbose=verbose, n_jobs=n_jobs, device=device, random_state=random_state,
    )


def _host(tensor):
    return tensor.detach().cpu().numpy()


def _teacher_rows(model, classifier, transform=None):
    """The training rows the teacher sees: all of them, or a (stratified) sample of them."""
    x, y, sw = (_host(t) for t in model.training_generator_.tensors[:3])
    if transform is not None:
        y = transform(y)
    if model.gam_sample_size >= x.shape[0]:
        return x, y, sw
    parts = train_test_split(x, y, sw, test_size=model.gam_sample_size, random_state=model.random_state,
                             stratify=y if classifier else None)
    return parts[1], parts[3], parts[5]


def _fitted_teacher(model, max_depth, x, y, sw):
    """A LightGBM teacher with linear leaves on standardised features, its effects exported."""
    from vantor.utils.optional import import_optional

    lightgbm = import_optional("vantor.models.wrappers.builtin.lightgbm", "GAMI-Net's warm start (warm_start=True)")
    VtLGBMRegressor = lightgbm.VtLGBMRegressor

    standardised = (x - _host(model.mu_list_)) / _host(model.std_list_)
    # One thread: LightGBM sums the linear leaves' normal equations thread by thread, and on
    # columns of few distinct values the leaves' slopes then move with the thread count (0.1 on
    # 5,000 rows of 85 such columns), and the warm start with them. A teacher sees at most
    # `gam_sample_size` rows, a fit of milliseconds.
    teacher = VtLGBMRegressor(linear_trees=True, max_depth=max_depth, verbose=-1, n_jobs=1)
    teacher.fit(standardised, y, sample_weight=sw)
    teacher.extract_model_info(X=standardised, feature_names=model.feature_names_,
                               feature_types=model.feature_types_)
    return teacher


def _effect_callable(teacher, fidx, found):
    if found:
        return lambda inputs: teacher.predict_effect(fidx=fidx, X=inputs)
    return lambda inputs: np.zeros(inputs.shape[0])


def _main_effect_teacher(model, classifier):
    """Per-column effect callables and the intercept of a depth-one additive teacher."""
    x, y, sw = _teacher_rows(model, classifier, (lambda labels: 4 * labels - 2) if classifier else None)
    teacher = _fitted_teacher(model, 1, x, y, sw)
    main_effects = teacher.vantor_effects_["main_effect"]

    def marginal_effect(fidx):
        return _effect_callable(teacher, fidx, model.feature_names_[fidx] in main_effects)

    return [marginal_effect(fidx) for fidx in range(model.n_features_in_)], teacher.vantor_intercept_


def _interaction_teacher(model, classifier):
    """Per-pair effect callables and the intercept of a depth-two teacher of the main-effect residual."""
    xx, yy, sw = _teacher_rows(model, classifier)
    f = _host(model.get_raw_output(xx, main_effect=True, interaction=False)).ravel()
    if classifier:
        f = softmax(np.vstack([-f / 2, f / 2]).T, copy=False)[:, 1]
    teacher = _fitted_teacher(model, 2, xx, yy - f, sw)
    interactions = teacher.vantor_effects_["interaction"]

    def marginal_effect(feature_idx):
        key = model.feature_names_[feature_idx[0]] + " & " + model.feature_names_[feature_idx[1]]
        return _effect_callable(teacher, feature_idx, key in interactions)

    return [marginal_effect(pair) for pair in model.interaction_list_], teacher.vantor_intercept_


def _raw_output(model, X):
    return _host(model.get_raw_output(X)).ravel()


class VtGAMINetRegressor(BoundRegressorMixin, GAMINet, ModelBaseRegressor):
    """GAMI-Net regressor: an explainable additive network with screened pairwise interactions.

    The parameters are those of the engine `GAMINet` after `name`; `loss_threshold` defaults
    to 0.01 here. The loss is the squared error.

    Examples
    --------
    >>> model = VtGAMINetRegressor(max_epochs=(10, 10, 10)).fit(X, y)  # doctest: +SKIP
    >>> model.interpret(ds).global_effect_plot()                      # doctest: +SKIP
    """

    __init__ = _public_init

    @staticmethod
    def _new_loss():
        return torch.nn.MSELoss(reduction="none")

    def _build_teacher_main_effect(self):
        return _main_effect_teacher(self, classifier=False)

    def _build_teacher_interaction(self):
        return _interaction_teacher(self, classifier=False)

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Fit in stages and return the model."""
        return self._staged_fit(X, y, sample_weight)

    def _predict(self, X):
        return _raw_output(self, X)


class VtGAMINetClassifier(BinaryClassifierMixin, BoundClassifierMixin, GAMINet, ModelBaseClassifier):
    """GAMI-Net binary classifier; the network's output is the logit of the second class.

    The parameters are those of `VtGAMINetRegressor`; the loss is the binary cross-entropy on
    the logit and the validation split keeps the class shares.
    """

    __init__ = _public_init

    @staticmethod
    def _new_loss():
        return torch.nn.BCEWithLogitsLoss(reduction="none")

    def _build_teacher_main_effect(self):
        return _main_effect_teacher(self, classifier=True)

    def _build_teacher_interaction(self):
        return _interaction_teacher(self, classifier=True)

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Fit in stages, with a validation split that keeps the class shares, and return the model."""
        return self._staged_fit(X, y, sample_weight, stratified=True)

    def _decision_function(self, X):
        return _raw_output(self, X)

    def _predict_proba(self, X):
        d = self._decision_function(X)
        return softmax(np.vstack([-d, d]).T / 2, copy=False)
