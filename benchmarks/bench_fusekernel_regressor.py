"""The public fused-kernel regressor on the built-in California housing rows (2,000 for
training and 500 held out; 3,000 and 1,000, 4,000 rows in all, with VANTOR_BENCH_FULL=1)
beside XGBoost with the engine's forest settings (on one thread) and a Gaussian-process
regressor (RBF + white noise, normalised target, standardised features as the engine
standardises its own): fit and
predict times and held-out R^2. The California fit times are one fit of ours and one of the GP,
taken in turn (medians of three of each with VANTOR_BENCH_FULL=1): three of each took 47 of the
script's 67 s. On two busy cores the ratio of one fit each read 0.87 to 0.93 in five runs of six
and 1.02 in the sixth (a slow fit of ours beside a fast one of the GP), where medians of three read
0.88 and 0.89 in two: one fit each may miss by a few hundredths that three would not. Before any
timed fit both sides fit the first rows of the training set once, so the costs a process pays at
its first fit (PyTorch's import of its optimiser's compiler stack, 1.2 to 1.8 s of our first fit)
fall outside every timing, as the medians of three left them out. On diabetes, whose fits take
under a second, medians of three fits of each in turn. Targets: fit time at most the GP's and R^2
at least the GP's. Against XGBoost, whose forest the engine fits first, the time split is printed
instead of a target. The fit runs its two stages side by side, the forest and the spectral channel,
each learning from the support rows alone, so the fit row's floor is the longer of the two, each
fitted alone on the support rows the engine fitted it on, over the GP's fit time: XGBoost's fit of
the engine's forest settings (one thread, best of three) and the spectral channel as the fit fits
it (PyTorch on one thread; best of three, once where a fit takes more than five seconds). The
spectral channel is the longer, most of the fit's time.

On the raw features an isotropic RBF sees little but the population column and the GP falls
back to a flat model (test R^2 about 0) at any of these sizes; standardised, it fits a real one.

The same comparison on diabetes (scikit-learn's copy): the fit times on one split (353 training
rows, 89 held out), the R^2 over its 5 folds (shuffled, seed 0; 353 or 354 training rows, 89 or
88 held out, one fit of each a fold): one 80/20 split's R^2 moves by several hundredths with the
split, so the R^2 row reads the mean over the folds, both models on the same folds. Its floor is
the best the fitted channels can do on those folds: on each, the R^2 of the fusion weights and
ridge among those the selection tries that score highest on the fold's test rows themselves (the
support blocks as fitted), which no selection of those channels passes, over the GP's mean.

Intervals: the regressor fitted on 80 % of the training rows (of the first 1,000 in the default
run), its `predict_interval` at alpha 0.1 beside a split-conformal interval around the same model
(MAPIE, prefit, conformalised on the other 20 %): held-out coverage and mean width of both. The
GP interval promises no calibration.

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_regressor.py
"""

import time

import numpy as np
import torch
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, WhiteKernel
from sklearn.metrics import r2_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from xgboost import XGBRegressor

from vantor.data.utils.loading import load_builtin_data
from vantor.models.fusekernel._impl.fit import r2_std
from vantor.models.fusekernel._impl.general import _query_scores, _weight_candidates, fit_spectral
from vantor.models.fusekernel.api import VtFuseKernelRegressor
from vantor.utils.threads import torch_on_one_thread

from _model_data import regression, regression_folds
from _report import paired_median_times, report, sized

N_TRAIN, N_TEST = sized((2000, 500), (3000, 1000))
# California fits of each side in turn: one in the default run (a fit of each takes 7 to 8 s),
# three in the full run.
REPEATS = sized(1, 3)
# Diabetes fits take 0.1-0.7 s: three of each cost about 2 s and steady the ratio.
SMALL_REPEATS = 3
INTERVAL_ROWS = sized(1000, 3000)
# Fit times (seconds) from which the spectral stage is timed alone once rather than best of three.
SPECTRAL_ONCE_FROM = 5.0


def _timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


@torch_on_one_thread
def _spectral_stage(engine, X_tr, y_tr):
    """The fitted engine's spectral channel fitted again on its support rows, as its fit fits it."""
    return fit_spectral(engine, X_tr, y_tr)


@torch_on_one_thread
def _best_choice_r2(model, X_te, y_te):
    """The test R^2 of the fitted model's channels, blocks on its support rows, under the best of
    the fusion weights and ridges its selection tries, chosen on the test rows themselves: no
    choice among them scores higher on these rows, so its mean over the folds bounds the R^2
    any selection of those channels reaches."""
    engine = model.estimator_
    with torch.no_grad():
        blocks_ss = [ch.block(engine.Xs_raw, engine.Xs_raw) for ch in engine.channels_]
        blocks_ts = [ch.block(X_te, engine.Xs_raw) for ch in engine.channels_]
    y_t = torch.as_tensor(engine.ys.transform(y_te.reshape(-1, 1)), dtype=torch.float32, device=engine.y_s.device)
    candidates = _weight_candidates(len(blocks_ss), engine.cfg.fusion_cap)
    scores = _query_scores(blocks_ss, blocks_ts, engine.y_s, engine.cfg.lam_grid, candidates,
                           lambda pred: r2_std(pred, y_t), engine.y_s.device)
    return max(max(row) for row in scores)


def _warm_up(X, y, rows=100):
    """One fit of ours and of the GP on the first `rows` rows: the costs a process pays once, at
    its first fit of either, are paid here, outside the timings."""
    VtFuseKernelRegressor().fit(X[:rows], y[:rows])
    _gpr().fit(X[:rows], y[:rows])


def _gpr():
    gpr = GaussianProcessRegressor(RBF() + WhiteKernel(), normalize_y=True, random_state=0)
    return make_pipeline(StandardScaler(), gpr)


def _compare(folds, data="California housing", repeats=REPEATS, rows=("fit", "R2")):
    """Ours, XGBoost at the engine's forest settings and the GP on each fold of `folds`, a list of
    (X_tr, y_tr, X_te, y_te): fit times are medians over the folds (on each fold, ours and the GP
    fitted in turn `repeats` times), test R^2 the mean over the folds. `rows` names the rows
    reported: the fit-time ratio, the R^2 difference or both."""
    # One thread: on a busy processor the barriers of a many-threaded fit of small trees wait out
    # the other process's time slices (127 s for the 353 diabetes rows, where one thread takes 0.2 s).
    xgb_params = VtFuseKernelRegressor()._build_config("regression").resolved_gbdt_params()
    names = ("fuseKernel", "XGBoost", "GPR")
    fits, scores, forests, support_rows, spectral = {n: [] for n in names}, {n: [] for n in names}, [], [], []
    best_choice = []
    for k, (X_tr, y_tr, X_te, y_te) in enumerate(folds):
        fitted = {}

        def fit(name, make):
            def run():
                fitted[name] = make().fit(X_tr, y_tr)
            return run

        _, xgb_fit = _timed(fit("XGBoost", lambda: XGBRegressor(**xgb_params, n_jobs=1)))
        ours_fit, gpr_fit = paired_median_times(fit("fuseKernel", VtFuseKernelRegressor), fit("GPR", _gpr),
                                                repeats=repeats)
        for name, fit_s in zip(names, (ours_fit, xgb_fit, gpr_fit)):
            pred, pred_s = _timed(lambda: fitted[name].predict(X_te))
            fits[name].append(fit_s)
            scores[name].append(r2_score(y_te, pred))
            print(f"{'' if len(folds) == 1 else f'fold {k}: '}{name:>10}: fit {fit_s:7.2f} s, predict {pred_s:6.2f} s, "
                  f"test R2 {scores[name][-1]:.4f}")
        print(f"GP kernel after its fit: {fitted['GPR'][-1].kernel_}")
        if "R2" in rows and len(folds) > 1:
            best_choice.append(_best_choice_r2(fitted["fuseKernel"], X_te, y_te))
        # The engine fits its forest (XGBoost) and its spectral channel side by side, both on the
        # support rows: each stage alone, the forest on one thread (its fastest here), the longer
        # of the two bounding the fit from below.
        if "fit" in rows:
            support = fitted["fuseKernel"].estimator_.si.cpu().numpy()
            support_rows.append(len(support))
            forests.append(min(_timed(lambda: XGBRegressor(**xgb_params, n_jobs=1).fit(X_tr[support],
                                                                                        y_tr[support]))[1]
                               for _ in range(3)))
            # The spectral channel alone, as the fit runs it (PyTorch on one thread): best of three
            # where a fit takes seconds, one run where more (5 s of the 7 s California fit).
            spectral_runs = 3 if ours_fit < SPECTRAL_ONCE_FROM else 1
            spectral.append(min(_timed(lambda: _spectral_stage(fitted["fuseKernel"].estimator_, X_tr, y_tr))[1]
                                for _ in range(spectral_runs)))
    ours, xgb, gpr = (float(np.median(v)) for v in (fits["fuseKernel"], fits["XGBoost"], fits["GPR"]))
    ours_r2, gpr_r2 = float(np.mean(scores["fuseKernel"])), float(np.mean(scores["GPR"]))
    size = f"{len(folds[0][0])} rows" if len(folds) == 1 else \
        f"{len(folds)} folds of {min(len(f[0]) for f in folds)}-{max(len(f[0]) for f in folds)} training rows"
    over = "" if len(folds) == 1 else f", medians over the {len(folds)} folds"
    if "fit" in rows:
        forest, spectral_s = float(np.median(forests)), float(np.median(spectral))
        report(f"fused-kernel regressor fit on {size} of {data} / GPR", ours / gpr, 1.0,
               detail=f"ours {ours:.2f} s, GPR {gpr:.2f} s, "
               + (f"medians of {repeats}" if repeats > 1 else "one fit each") + over
               + f"; floor: the longer of the fit's two stages, run side by side, each fitted alone on its "
               f"{max(support_rows)} support rows: the spectral channel {spectral_s:.2f} s "
               f"({'best of 3' if spectral_runs > 1 else 'one fit'}), XGBoost's fit of the forest "
               f"{forest:.2f} s (one thread, best of 3)", floor=max(forest, spectral_s) / gpr)
    name = f"fused-kernel regressor on {len(folds[0][0])} rows of {data}: test R2 ours - GPR" if len(folds) == 1 \
        else f"fused-kernel regressor on {data}, {len(folds)}-fold mean: test R2 ours - GPR"
    folds_detail = "" if len(folds) == 1 else " (folds: ours " + " ".join(
        f"{v:.3f}" for v in scores["fuseKernel"]) + "; GPR " + " ".join(f"{v:.3f}" for v in scores["GPR"]) + ")"
    if "R2" in rows:
        bound, bound_detail = None, ""
        if best_choice:
            bound = float(np.mean(best_choice)) - gpr_r2
            bound_detail = (f"; floor: the default channels' best R2 on each fold, their fusion weights and ridge "
                            f"chosen among the selection's on the fold's test rows themselves, "
                            f"{np.mean(best_choice):.3f}")
        report(name, ours_r2 - gpr_r2, 0.0, at_least=True, floor=bound,
               detail=f"ours {ours_r2:.3f}, GPR {gpr_r2:.3f}{folds_detail}{bound_detail}")
    print(f"fit time vs XGBoost {ours / xgb:.1f}x: the forest alone (one thread) is {xgb:.2f} s of "
          f"{ours:.2f} s, the kernel stages the other {ours - xgb:.2f} s")


def _intervals(X_tr, y_tr, X_te, y_te):
    from mapie.regression import SplitConformalRegressor

    # The coverages are printed for scale, no ratio: the default run takes the first
    # INTERVAL_ROWS training rows.
    X_tr, y_tr = X_tr[:INTERVAL_ROWS], y_tr[:INTERVAL_ROWS]
    cut = int(0.8 * len(X_tr))
    model = VtFuseKernelRegressor().fit(X_tr[:cut], y_tr[:cut])
    model.calibrate_interval(X_tr[cut:], y_tr[cut:], alpha=0.1)
    band = model.predict_interval(X_te)
    ours_cov = np.mean((y_te >= band[:, 0]) & (y_te <= band[:, 1]))
    conformal = SplitConformalRegressor(model, confidence_level=0.9, prefit=True)
    conformal.conformalize(X_tr[cut:], y_tr[cut:])
    _, peer = conformal.predict_interval(X_te)
    peer = peer[:, :, 0]
    peer_cov = np.mean((y_te >= peer[:, 0]) & (y_te <= peer[:, 1]))
    print(f"interval at alpha 0.1: GP coverage {ours_cov:.3f}, mean width "
          f"{np.mean(band[:, 1] - band[:, 0]):.3f}; split conformal coverage {peer_cov:.3f}, "
          f"mean width {np.mean(peer[:, 1] - peer[:, 0]):.3f}")


def main():
    frame = load_builtin_data("CaliforniaHousing")
    X = frame.iloc[:, :-1].to_numpy(dtype=np.float64)
    y = frame.iloc[:, -1].to_numpy(dtype=np.float64)
    order = np.random.default_rng(0).permutation(len(X))
    train, test = order[:N_TRAIN], order[N_TRAIN:N_TRAIN + N_TEST]
    _warm_up(X[train], y[train])
    _compare([(X[train], y[train], X[test], y[test])])
    _intervals(X[train], y[train], X[test], y[test])
    # The fit row on the one 80/20 split, three fits of each in turn; the R^2 row over the folds.
    X_tr, X_te, y_tr, y_te = regression("diabetes")
    _compare([(X_tr, y_tr, X_te, y_te)], data="diabetes", repeats=SMALL_REPEATS, rows=("fit",))
    _compare([(X_tr, y_tr, X_te, y_te) for X_tr, X_te, y_tr, y_te in regression_folds("diabetes")], data="diabetes",
             repeats=1, rows=("R2",))


if __name__ == "__main__":
    main()
