"""The four tuners beside the library searches they stand on, on 20,000 x 10 rows with a tree
(5,000 rows by default).

1. grid search of 20 candidates x 3 folds against GridSearchCV (same grid, folds, scorer);
2. random search of 20 draws x 3 folds against RandomizedSearchCV (same space, seed);
3. ModelTuneOptuna (random sampler, seed 0, 20 trials, 3 folds) against an Optuna study that
   cross-validates the same candidates itself;
4. ModelTunePSO against pyswarms' GlobalBestPSO with the same swarm, per fit (the tuner also
   scores the personal bests every iteration, so it makes twice the fits), for scale.

The two sides of a row run in turn, three times each in the default run (five in a full run),
and each side's time is its median (the swarm's one run each in the default run).

The ratios include the table and the charts the tuners build after the search.

Run: PYTHONPATH=src python benchmarks/bench_tuning.py
"""

import os
import warnings

os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402
import optuna  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.stats as st  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold, RandomizedSearchCV, cross_val_score  # noqa: E402
from sklearn.tree import DecisionTreeRegressor  # noqa: E402

from _report import paired_median_times, report, sized  # noqa: E402
from vantor.data.base import DataSetBase  # noqa: E402
from vantor.models.tune import ModelTuneGridSearch, ModelTuneOptuna, ModelTunePSO, ModelTuneRandomSearch  # noqa: E402
from vantor.models.tune.pso import _quiet_swarm_logging  # noqa: E402
from vantor.models.tune.utils import METRIC_DICT  # noqa: E402

with _quiet_swarm_logging():
    from pyswarms.single import GlobalBestPSO

warnings.simplefilter("ignore")
optuna.logging.set_verbosity(optuna.logging.WARNING)

CV = KFold(3)
SCORING = {"MSE": METRIC_DICT["MSE"]}
# Runs of each side, in turn with the other's (`paired_median_times`): both sides fit the same
# trees on the same folds, so the medians of three pairs hold the ratios within a hundredth.
REPEATS = sized(3, 5)
# The swarm's ratio has no target (its tuner fits twice as often): one run of each side shows it.
SWARM_REPEATS = sized(1, 2)


class Tree(DecisionTreeRegressor):
    name = "Tree"


def _report(title, ours, peer, target, per=None):
    print(f"== {title}")
    print(f"  ours {ours:8.3f} s   peer {peer:8.3f} s")
    if per:
        ours, peer = ours / per[0], peer / per[1]
        print(f"  per fit: ours {ours * 1e3:8.2f} ms   peer {peer * 1e3:8.2f} ms")
    print(f"  ratio ours/peer: {ours / peer:.3f}\n")
    report(title + (" per fit" if per else "") + " / library search", ours / peer, target,
           detail=f"ours {ours:.4f} s, peer {peer:.4f} s")


def main():
    rng = np.random.default_rng(0)
    rows = sized(5_000, 20_000)
    x = rng.normal(size=(rows, 10))
    y = x[:, 0] * 2 + np.sin(x[:, 1] * 3) + x[:, 2] * x[:, 3] + rng.normal(scale=0.3, size=rows)
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(10)]).assign(y=y)
    ds = DataSetBase(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    X, target, _ = ds.get_X_y_data("main")
    target = target.ravel()
    model = Tree(random_state=0)

    grid = {"max_depth": list(range(2, 22))}
    _report(
        "grid search, 20 candidates x 3 folds",
        *paired_median_times(
            lambda: ModelTuneGridSearch(ds, model).run(grid, dataset="main", cv=CV),
            lambda: GridSearchCV(model, grid, scoring=SCORING, cv=CV, refit=False).fit(X, target), REPEATS),
        1.05,
    )

    space = {"max_depth": st.randint(2, 22), "min_samples_leaf": st.randint(1, 50)}
    _report(
        "random search, 20 draws x 3 folds",
        *paired_median_times(
            lambda: ModelTuneRandomSearch(ds, model).run(space, dataset="main", n_iter=20, cv=CV),
            lambda: RandomizedSearchCV(model, space, n_iter=20, random_state=0, scoring=SCORING, cv=CV,
                                       refit=False).fit(X, target), REPEATS),
        1.05,
    )

    def direct_study():
        def objective(trial):
            params = {"max_depth": trial.suggest_int("max_depth", 2, 21),
                      "min_samples_leaf": trial.suggest_int("min_samples_leaf", 1, 49)}
            return cross_val_score(Tree(random_state=0, **params), X, target, cv=CV, scoring=METRIC_DICT["MSE"]).mean()

        optuna.create_study(direction="maximize", sampler=optuna.samplers.RandomSampler(seed=0)).optimize(
            objective, n_trials=20)

    _report(
        "Optuna, random sampler, 20 trials x 3 folds",
        *paired_median_times(
            lambda: ModelTuneOptuna(ds, model).run(space, dataset="main", n_iter=20, sampler="random", cv=CV),
            direct_study, REPEATS),
        1.1,
    )

    n_iter, n_particles = 3, 6

    def swarm_peer():
        def cost(positions):
            depths = np.clip(np.rint(positions[:, 0]), 2, 21).astype(int)
            return np.array([-cross_val_score(Tree(random_state=0, max_depth=d), X, target, cv=CV,
                                              scoring=METRIC_DICT["MSE"]).mean() for d in depths])

        np.random.seed(0)
        with _quiet_swarm_logging():
            optimizer = GlobalBestPSO(n_particles=n_particles, dimensions=1, options={"c1": 0.3, "c2": 0.5, "w": 0.9},
                                      bounds=(np.array([2.0]), np.array([21.0])))
        optimizer.optimize(cost, iters=n_iter, verbose=False)

    folds = CV.get_n_splits()
    _report(
        f"particle swarm, {n_particles} particles x {n_iter} iterations x 3 folds",
        *paired_median_times(
            lambda: ModelTunePSO(ds, model).run({"max_depth": [2, 21]}, {"max_depth": "int"}, dataset="main",
                                                n_iter=n_iter, n_particles=n_particles, cv=CV),
            swarm_peer, SWARM_REPEATS),
        None,  # the tuner scores the personal bests again: for scale
        per=(2 * n_iter * n_particles * folds, n_iter * n_particles * folds),
    )


if __name__ == "__main__":
    main()
