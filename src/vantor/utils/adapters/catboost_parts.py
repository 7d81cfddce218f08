"""CatBoost's private parts a fit's and a read's interrupt rely on: the estimator's methods that
hand the rows, labels and weights to the library's compiled readers (`_prepare_train_params`,
which builds the fit's pools, and `_process_predict_input_data`, a read's), held while the
package calls the estimator (`vantor.utils.interrupts.methods_held`).

The compiled readers (the label's, for one) cannot pass an exception on: an interrupt (Ctrl-C)
landing in one printed "Exception ignored in: '_catboost._py_target_type_to_raw_target_data'",
the reader went on with a value it never made, and the process could crash. While the pools are
built the interrupt is only noted, and raised once they are.
"""

# A fit's builder, and a read's (the last).
POOL_BUILDERS = ("_prepare_train_params", "_process_predict_input_data")
