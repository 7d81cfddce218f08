"""Spectral diagnosis of a fitted fused-kernel model.

Rows are placed in a Nystrom spectral embedding of the model's own fused kernel, clustered
there, and the model's train and test metrics are reported per cluster, so that the regions
where it fails to generalise stand out.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd
import torch
from sklearn.cluster import KMeans
from sklearn.metrics import (accuracy_score, brier_score_loss, f1_score, log_loss,
                             mean_absolute_error, mean_squared_error, r2_score, roc_auc_score)

EPS = 1e-10

_REG_KEYS = ("n", "r2", "rmse", "mae")
_BIN_KEYS = ("n", "accuracy", "f1", "auc", "brier", "logloss")
_MULTI_KEYS = ("n", "accuracy", "macro_f1", "logloss")


# -- metrics ---------------------------------------------------------------------------------
def _infer_task(y, task="auto"):
    """"regression", "binary" or "multiclass" from the targets, unless ``task`` names one."""
    if task != "auto":
        return task
    y = np.asarray(y).reshape(-1)
    yf = y.astype(np.float64)
    u = np.unique(yf[np.isfinite(yf)])
    integral = u.size > 0 and bool(np.allclose(u, np.round(u)))
    if integral and u.size <= max(20, int(0.05 * y.size)):
        return "binary" if u.size == 2 else "multiclass"
    return "regression"


def _regression_metrics(y, p):
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    p = np.asarray(p, dtype=np.float64).reshape(-1)
    n = int(y.size)
    r2 = float(r2_score(y, p)) if n >= 2 and np.ptp(y) > 0 else float("nan")
    if n > 0:
        rmse = float(np.sqrt(mean_squared_error(y, p)))
        mae = float(mean_absolute_error(y, p))
    else:
        rmse = mae = float("nan")
    return {"n": n, "r2": r2, "rmse": rmse, "mae": mae}


def _classification_metrics(y, score, classes, task):
    """Metrics of scores of one number per row (a label position, or for two classes the
    probability of the second), or for several classes of one probability per class and row."""
    y = np.asarray(y).reshape(-1)
    score = np.asarray(score, dtype=np.float64)
    score = score if task != "binary" and score.ndim == 2 else score.reshape(-1)
    n = int(y.size)
    keys = _BIN_KEYS if task == "binary" else _MULTI_KEYS
    if n == 0:
        return {k: (0 if k == "n" else float("nan")) for k in keys}
    if task == "binary":
        lo, hi = classes[0], classes[-1]
        pred = np.where(score >= (lo + hi) / 2, hi, lo)
        denom = hi - lo if hi != lo else 1.0
        prob = np.clip((score - lo) / denom, 0.0, 1.0)
        y_bin = (y == hi).astype(int)
        auc = roc_auc_score(y_bin, score) if np.unique(y).size == 2 else float("nan")
        out = {"n": n, "accuracy": accuracy_score(y, pred),
               "f1": f1_score(y, pred, pos_label=hi, zero_division=0), "auc": auc,
               "brier": brier_score_loss(y_bin, prob),
               "logloss": log_loss(y_bin, prob, labels=[0, 1])}
    else:
        cls = np.asarray(classes)
        if score.ndim == 2:
            # Probabilities per class: the most probable class (the first of equal ones).
            proba = score
            pred = cls[np.argmax(proba, axis=1)]
        else:
            # argmin takes the first of equal distances, i.e. the smaller label.
            pred = cls[np.argmin(np.abs(score[:, None] - cls.astype(np.float64)[None, :]), axis=1)]
            proba = _ordinal_proba(score, classes)
        out = {"n": n, "accuracy": accuracy_score(y, pred),
               "macro_f1": f1_score(y, pred, average="macro", zero_division=0),
               "logloss": log_loss(y, proba, labels=classes)}
    return {k: (v if k == "n" else float(v)) for k, v in out.items()}


def _ordinal_proba(score, classes):
    """Probabilities by linear interpolation between the two labels bracketing each score."""
    c = np.asarray(classes, dtype=np.float64)
    K = c.size
    s = np.clip(np.asarray(score, dtype=np.float64).reshape(-1), c[0], c[-1])
    P = np.zeros((s.size, K))
    if K == 1:
        P[:] = 1.0
        return P
    hi = np.clip(np.searchsorted(c, s, side="left"), 1, K - 1)
    lo = hi - 1
    span = c[hi] - c[lo]
    frac = np.where(span > 0, (s - c[lo]) / np.where(span > 0, span, 1.0), 0.0)
    rows = np.arange(s.size)
    P[rows, hi] = frac
    P[rows, lo] = 1.0 - frac
    return P


def _metrics(y, p, task, classes):
    if task == "regression":
        return _regression_metrics(y, p)
    return _classification_metrics(y, p, classes, task)


def _primary(task):
    """Headline metric and whether higher is better."""
    return ("r2", True) if task == "regression" else ("logloss", False)


# -- embedding -------------------------------------------------------------------------------
def _row_normalise(phi):
    rn = np.linalg.norm(phi, axis=1, keepdims=True)
    return phi / np.where(rn < EPS, 1.0, rn)


def _cross_to_landmarks(model, X, lidx, batch=4096):
    """Fused kernel (n, len(lidx)) of raw rows against the chosen support rows, float64."""
    X = np.asarray(X)
    idx = torch.as_tensor(np.asarray(lidx), dtype=torch.int64)
    parts = []
    with torch.no_grad():
        for start in range(0, len(X), batch):
            K = model._block_to(X[start:start + batch])
            parts.append(K[:, idx.to(K.device)].detach().cpu().numpy().astype(np.float64))
    if not parts:
        return np.zeros((0, len(idx)))
    return np.concatenate(parts, axis=0)


class SpectralEmbedder:
    """Degree-normalised Nystrom spectral embedding of rows under a model's fused kernel.

    Landmarks are drawn from the model's support rows; the reference rows given to `fit` fix
    the degrees used for every later `transform`. All fitted arrays are float64: the
    pseudo-inverse of the landmark block has entries near 1e8, and its product with the
    column sums cancels badly in single precision.
    """

    def __init__(self, model, n_components, n_landmarks=1024, drop_first=True, seed=0):
        self.model = model
        self.n_components = n_components
        self.n_landmarks = n_landmarks
        self.drop_first = drop_first
        self.seed = seed

    def fit(self, X_ref):
        K_ss = self.model.K_ss_
        m_full = K_ss.shape[0]
        if self.n_landmarks is not None and self.n_landmarks < m_full:
            rng = np.random.default_rng(self.seed)
            lidx = np.sort(rng.choice(m_full, size=self.n_landmarks, replace=False))
        else:
            lidx = np.arange(m_full)
        self.lidx_ = lidx
        it = torch.as_tensor(lidx, dtype=torch.int64, device=K_ss.device)
        W = K_ss[it][:, it].detach().cpu().numpy().astype(np.float64)
        W = (W + W.T) / 2
        m = W.shape[0]
        self.n_components_ = min(self.n_components, m)
        W_pinv = np.linalg.pinv(W, rcond=1e-8)
        C_ref = _cross_to_landmarks(self.model, X_ref, lidx)
        self.Wpinv_s_ = W_pinv @ C_ref.sum(axis=0)
        d_L = np.maximum(W @ self.Wpinv_s_, EPS)
        self.dL_isq_ = 1.0 / np.sqrt(d_L)
        W_hat = self.dL_isq_[:, None] * W * self.dL_isq_[None, :]
        W_hat = (W_hat + W_hat.T) / 2
        vals, vecs = np.linalg.eigh(W_hat)
        order = np.argsort(vals)[::-1][:self.n_components_]
        self.U_ = vecs[:, order]
        self.sig_ = np.maximum(vals[order], EPS)
        return self._project(C_ref)

    def transform(self, X):
        return self._project(_cross_to_landmarks(self.model, X, self.lidx_))

    def _project(self, C):
        d = np.maximum(C @ self.Wpinv_s_, EPS)
        C_hat = (1.0 / np.sqrt(d))[:, None] * C * self.dL_isq_[None, :]
        phi = (C_hat @ self.U_) / self.sig_[None, :]
        if self.drop_first and self.n_components_ > 1:
            phi = phi[:, 1:]
        return _row_normalise(phi)


# -- diagnosis -------------------------------------------------------------------------------
@dataclass
class DiagnosticsResult:
    """Per-cluster train/test metrics of a model in its kernel's spectral geometry."""

    task: str
    n_clusters: int
    table: pd.DataFrame
    labels_train: np.ndarray
    labels_test: np.ndarray | None = None
    embedding_train: np.ndarray | None = None
    embedding_test: np.ndarray | None = None
    eigen_gap: np.ndarray | None = None

    def worst_clusters(self, k=3, split="test"):
        """The ``k`` weakest cluster rows by the headline metric, NaN first."""
        prim, higher = _primary(self.task)
        col = f"{split}_{prim}"
        if col not in self.table.columns:
            col = f"train_{prim}"
        rows = self.table[self.table["cluster"].astype(str) != "ALL"]
        vals = rows[col].astype(float)
        # A stable sort keeps table order among equal values; NaN is forced to the front.
        key = vals if higher else -vals
        key = key.where(~vals.isna(), -np.inf)
        order = np.argsort(key.to_numpy(), kind="stable")
        return rows.iloc[order[:max(int(k), 0)]]

    def summary(self):
        prim, higher = _primary(self.task)
        lines = [f"[spectral diagnostics]  task={self.task}  clusters={self.n_clusters}"]
        t = self.table
        test_col = f"test_{prim}"
        all_rows = t[t["cluster"].astype(str) == "ALL"]
        if len(all_rows):
            row = all_rows.iloc[0]
            segs = [f"train {prim}={_fmt(row.get(f'train_{prim}', np.nan))}"]
            if test_col in t.columns:
                segs.append(f"test {prim}={_fmt(row.get(test_col, np.nan))}")
            lines.append("  overall: " + ", ".join(segs))
        if test_col in t.columns:
            lines.append(f"  weakest test clusters (by {prim}):")
            for _, r in self.worst_clusters(k=min(3, self.n_clusters)).iterrows():
                tr, te = float(r[f"train_{prim}"]), float(r[test_col])
                gap = tr - te if higher else te - tr
                lines.append(f"    cluster {int(r['cluster']):>2d}  n_tr={int(r['train_n']):>5d}"
                             f" n_te={int(r['test_n']):>5d}  train {prim}={_fmt(tr)}"
                             f"  test {prim}={_fmt(te)}  (gap {gap:+.4f})")
        return "\n".join(lines)

    def __repr__(self):
        return self.summary() + "\n\n" + self.table.to_string(index=False)


def _fmt(v):
    return f"{float(v):.4f}"


def _positions(labels, classes):
    """Positions of labels in a sorted class array (every label must be present)."""
    return np.searchsorted(classes, labels).astype(np.float64)


def spectral_diagnose(model, X_train, y_train, X_test=None, y_test=None, *, n_clusters=5,
                      n_components=None, n_landmarks=1024, drop_first=True, task="auto",
                      seed=0):
    """Cluster rows in the model's kernel geometry and report its metrics per cluster."""
    if not getattr(model, "_fitted", False):
        raise AssertionError("fit the model before diagnosing")
    y_train = np.asarray(y_train).reshape(-1)
    has_test = X_test is not None and y_test is not None
    if has_test:
        y_test = np.asarray(y_test).reshape(-1)
    labels = np.concatenate([y_train, y_test]) if has_test else y_train
    clf_engine = bool(getattr(model, "is_clf_", False))
    if clf_engine:
        # A classifier predicts labels that may be text: score targets and predictions as
        # positions among the classes, which leaves the figures of numeric labels unchanged.
        all_classes = np.unique(np.concatenate([np.asarray(model.classes_), labels]))
        if task == "auto":
            task = "binary" if len(all_classes) == 2 else "multiclass"
        classes = np.arange(len(all_classes), dtype=np.float64)
    else:
        task = _infer_task(labels, task)
        classes = np.unique(labels) if task != "regression" else None
    if n_components is None:
        n_components = n_clusters + 1 if drop_first else n_clusters
    emb = SpectralEmbedder(model, n_components, n_landmarks, drop_first, seed)
    emb_train = emb.fit(X_train)
    emb_test = emb.transform(X_test) if has_test else None
    km = KMeans(n_clusters=n_clusters, random_state=seed, n_init=10).fit(emb_train)
    lab_train = km.labels_
    lab_test = km.predict(emb_test) if has_test else None
    # A classifier that knows every class is scored on its probabilities (for two classes that
    # of the second, at position 1), so its log loss, Brier score and AUC are those of its
    # probabilities, not of its labels read as probabilities.
    by_proba = clf_engine and np.array_equal(np.asarray(model.classes_), all_classes)

    def scores(X):
        if by_proba:
            proba = np.asarray(model.predict_proba(X), dtype=np.float64)
            return proba[:, 1] if task == "binary" else proba
        predicted = np.asarray(model.predict(X)).reshape(-1)
        return _positions(predicted, all_classes) if clf_engine else predicted

    p_train = scores(X_train)
    p_test = scores(X_test) if has_test else None
    if clf_engine:
        y_train = _positions(y_train, all_classes)
        if has_test:
            y_test = _positions(y_test, all_classes)

    def add(row, prefix, mask_y, mask_p):
        for k, v in _metrics(mask_y, mask_p, task, classes).items():
            row[prefix + k] = v

    rows = []
    for c in range(n_clusters):
        row = {"cluster": c}
        add(row, "train_", y_train[lab_train == c], p_train[lab_train == c])
        if has_test:
            add(row, "test_", y_test[lab_test == c], p_test[lab_test == c])
        rows.append(row)
    row = {"cluster": "ALL"}
    add(row, "train_", y_train, p_train)
    if has_test:
        add(row, "test_", y_test, p_test)
    rows.append(row)
    table = pd.DataFrame(rows)
    for col in table.columns:
        if col.endswith("_n"):
            table[col] = table[col].astype(int)
    return DiagnosticsResult(task=task, n_clusters=n_clusters, table=table,
                             labels_train=lab_train, labels_test=lab_test,
                             embedding_train=emb_train, embedding_test=emb_test)
