"""Association matrix of chosen features, drawn as a heat map."""

from vantor.data.utils.correlation import calculate_corr
from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

from ._protocol import clean_rows, feature_position, read_rows, sample_positions


class EDACorrelation:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_correlation"

    def run(self, features=None, dataset="main", method="pearson", sample_size=None,
            random_state=0):
        """Pairwise associations of the numerical and categorical ``features`` (all: None).

        Numerical pairs use ``method`` ("pearson", "spearman", "kendall" or "xicor"); pairs with
        a categorical feature the correlation ratio or the symmetric uncertainty coefficient.
        The rows missing a value (or holding an infinite one) in a column of the table are left
        out; ``value`` says how many rows were used and left out, and the gaps of each column
        (`clean_rows`). A mixed or date column stays out of the table and removes no row.
        """
        # The charting package loads with the first chart drawn, not with the module.
        import lumeplot

        inputs = call_inputs()
        chosen = list(self.dataset.all_feature_names if features is None else features)
        positions = [feature_position(self.dataset, name) for name in chosen]
        types = self.dataset.all_feature_types
        kept = [name for name, p in zip(chosen, positions) if types[p] in (CATEGORICAL, NUMERICAL)]
        data = read_rows(self.dataset, dataset)
        data = data[sample_positions(len(data), sample_size, random_state)]
        # Only the table's columns clean rows: a mostly empty date column it leaves out would
        # otherwise take its gaps' rows from every pair.
        data, rows = clean_rows(data, [p for p in positions if types[p] in (CATEGORICAL, NUMERICAL)],
                                self.dataset.all_feature_names)
        table = calculate_corr(data, kept, self.dataset.all_feature_names, types, method=method)
        fig = lumeplot.heatmap(table.values, row_names=kept, col_names=kept)
        fig.set_xaxis(axis_label_rotate=90)
        fig.set_tooltip(precision=4)
        fig.set_title("Correlation Heatmap")
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                value=rows, options=fig.render())
