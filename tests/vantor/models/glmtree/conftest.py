import pytest
from sklearn.linear_model import Lasso


class _ShortLasso(Lasso):
    """The library's lasso, stopped after one sweep."""

    def __init__(self, alpha=1.0, *, precompute=False, random_state=None, max_iter=1):
        super().__init__(alpha=alpha, precompute=precompute, random_state=random_state, max_iter=max_iter)


@pytest.fixture
def short_leaves(monkeypatch):
    """Make the leaf models of a kind stop at their iteration limit: the compiled L2 logistic
    leaves ("logistic"), the library's cross-validated L1 logistic ones ("l1 logistic") or the
    lasso leaves ("lasso")."""
    from vantor.models.glmtree import glmtree

    def shorten(kind):
        if kind == "lasso":
            monkeypatch.setattr(glmtree, "Lasso", _ShortLasso)
            return
        name = "logistic" if kind == "logistic" else "l1_logistic_cv"
        real = getattr(glmtree, name)
        monkeypatch.setattr(glmtree, name, lambda *args, **kw: real(*args, **kw).set_params(max_iter=1))

    return shorten
