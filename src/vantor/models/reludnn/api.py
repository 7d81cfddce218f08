"""Public ReLU deep-network regressor and classifier under the model contract."""

from vantor.models.base import (BinaryClassifierMixin, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor)
from vantor.models.reludnn.base import ReLUDNN
from vantor.models.utils import TwoClassLogitHooks, require_torch

_PARAMETERS_DOC = """
    Parameters
    ----------
    name : str, optional
        The model's name; the class name when None.
    hidden_layer_sizes : tuple of int, default (40, 40)
        Widths of the hidden layers.
    max_epochs, learning_rate, batch_size, l1_reg, val_ratio, n_epoch_no_change, device, n_jobs,
    verbose, random_state
        Training settings, as `ReLUDNN` documents them.
"""


class _ReLUDNNEstimator(ReLUDNN):
    """Construction and raw read-out shared by the two public classes."""

    def __init__(self, name=None, hidden_layer_sizes=(40, 40), max_epochs=1000, learning_rate=0.001,
                 batch_size=500, l1_reg=1e-05, val_ratio=0.2, n_epoch_no_change=20, device=None, n_jobs=10,
                 verbose=False, random_state=0):
        torch = require_torch(type(self).__name__)
        self.name = name
        super().__init__(hidden_layer_sizes=hidden_layer_sizes, loss_fn=self._make_loss(torch),
                         max_epochs=max_epochs, learning_rate=learning_rate, batch_size=batch_size,
                         l1_reg=l1_reg, val_ratio=val_ratio, n_epoch_no_change=n_epoch_no_change,
                         verbose=verbose, device=device, n_jobs=n_jobs, random_state=random_state)

    def _raw(self, X):
        return self.get_raw_output(X).detach().cpu().numpy().ravel()


class VtReLUDNNRegressor(BoundRegressorMixin, _ReLUDNNEstimator, ModelBaseRegressor):
    __doc__ = "ReLU deep network for regression, trained on the weighted squared error.\n" + _PARAMETERS_DOC

    @staticmethod
    def _make_loss(torch):
        return torch.nn.MSELoss(reduction="none")

    def _predict(self, X):
        return self._raw(X)


class VtReLUDNNClassifier(BinaryClassifierMixin, BoundClassifierMixin, TwoClassLogitHooks, _ReLUDNNEstimator,
                          ModelBaseClassifier):
    __doc__ = ("ReLU deep network for two classes, trained on the weighted cross-entropy of its logit.\n"
               + _PARAMETERS_DOC)

    @staticmethod
    def _make_loss(torch):
        return torch.nn.BCEWithLogitsLoss(reduction="none")
