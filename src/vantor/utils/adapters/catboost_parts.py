"""CatBoost's private parts a fit's and a read's interrupt rely on: the estimator's methods that
hand the rows, labels and weights to the library's compiled readers (`_prepare_train_params`,
which builds the fit's pools, and `_process_predict_input_data`, a read's), held while the
package calls the estimator (`vantor.utils.interrupts.methods_held`); and the model's read of a
built pool (`_base_predict`), which the classifier's probabilities are read with, given the
verbosity its settings mapping (`_init_params`) holds.

The compiled readers (the label's, for one) cannot pass an exception on: an interrupt (Ctrl-C)
landing in one printed "Exception ignored in: '_catboost._py_target_type_to_raw_target_data'",
the reader went on with a value it never made, and the process could crash. While the pools are
built the interrupt is only noted, and raised once they are.
"""

from catboost import CatBoostClassifier

from vantor.utils.interrupts import call_held

# A fit's builder, and a read's (the last).
POOL_BUILDERS = ("_prepare_train_params", "_process_predict_input_data")


# Whether the release's classifier has the parts a read takes: its read's builder and the model's
# read of a built pool (its settings mapping, an object's own, is looked at on each read).
_READ_PARTS = all(callable(getattr(CatBoostClassifier, name, None)) for name in (POOL_BUILDERS[1], "_base_predict"))


def catboost_probabilities(estimator, X, thread_count):
    """What a fitted `CatBoostClassifier`'s `predict_proba(X, thread_count=thread_count)` gives,
    by the two steps its `_predict` takes: the pool of `X` built by the read's builder, inside an
    interrupt hold (`vantor.utils.interrupts.call_held`), then the model's read of the pool, with
    the estimator's verbosity. Without the layers around them, and the hold set on the estimator
    for the call, a one-row read of 100 trees took 5 us (of 154) less.

    None for an estimator of another class (a subclass may read otherwise) or a release without
    these parts; the caller then reads through `predict_proba` itself.
    """
    settings = getattr(estimator, "_init_params", None)
    if type(estimator) is not CatBoostClassifier or not _READ_PARTS or type(settings) is not dict:
        return None
    pool, single = call_held(estimator, POOL_BUILDERS[1], X, "predict_proba", thread_count)
    # The verbosity as `get_param` gives it, without its copy of the value: the read only tells it.
    verbose = settings.get("verbose")
    probabilities = estimator._base_predict(pool, "Probability", 0, 0, thread_count,
                                            False if verbose is None else verbose, "CPU")
    return probabilities[0] if single else probabilities
