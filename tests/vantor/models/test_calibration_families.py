"""The default probability calibration of four model families on held-out rows."""

import numpy as np
import pytest
from sklearn.datasets import make_classification
from sklearn.metrics import log_loss
from sklearn.model_selection import train_test_split

from vantor.models import VtGLMTreeClassifier, VtLGBMClassifier, VtRandomForestClassifier, VtXGBClassifier

FAMILIES = {
    "xgboost": lambda: VtXGBClassifier(n_estimators=50, max_depth=3, n_jobs=1),
    "glm tree": lambda: VtGLMTreeClassifier(max_depth=2),
    "random forest": lambda: VtRandomForestClassifier(n_estimators=50, max_depth=4, n_jobs=1, random_state=0),
    "lightgbm": lambda: VtLGBMClassifier(n_estimators=50, n_jobs=1, verbose=-1),
}
SETS = {
    "imbalanced": dict(n_informative=4, weights=[0.8], random_state=2),
    "plain": dict(n_informative=4, random_state=0),
    "noisy labels": dict(n_informative=3, flip_y=0.2, random_state=1),
}


@pytest.fixture(scope="module", params=list(SETS))
def splits(request):
    X, y = make_classification(8000, 8, **SETS[request.param])
    X_train, X_rest, y_train, y_rest = train_test_split(X, y, test_size=0.5, random_state=0)
    return (X_train, y_train), *np.array_split(np.arange(len(y_rest)), 2), (X_rest, y_rest)


@pytest.mark.parametrize("family", list(FAMILIES))
def test_sigmoid_calibration_does_not_worsen_held_out_log_loss(splits, family):
    (X_train, y_train), calibration, held_out, (X, y) = splits
    model = FAMILIES[family]().fit(X_train, y_train)
    before = log_loss(y[held_out], model.predict_proba(X[held_out])[:, 1])
    model.calibrate_proba(X[calibration], y[calibration])
    after = log_loss(y[held_out], model.predict_proba(X[held_out])[:, 1])
    assert after <= 1.02 * before
