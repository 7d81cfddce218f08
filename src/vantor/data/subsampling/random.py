"""Random, optionally stratified, samples of a split's rows."""

from vantor.data.utils.splits import active_positions
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class SubsampleRandom:
    """Draw a random sample of the rows of one split of a data set."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "subsample_random"

    def _candidates(self, dataset):
        """The active rows to draw from: their positions as `set_active_samples` takes them for
        the split, and their positions into the split's processed values."""
        if dataset in ("train", "test") and not self.dataset.is_splitted():
            raise ValueError(
                f"The data set has no {dataset} rows: split it first (set_random_split, or "
                "set_train_idx with set_test_idx)."
            )
        if dataset not in ("main", "train", "test") and dataset not in self.dataset.extra_data:
            raise ValueError(str(dataset) + " not found.")
        return active_positions(self.dataset, dataset)

    def run(self, dataset="main", sample_size=0.2, shuffle=True, stratify=None, random_state=0):
        """Draw a random sample of a split's rows.

        Parameters
        ----------
        dataset : str, default "main"
            The split to draw from: "main", "train", "test" or an extra split. Only the split's
            active rows are drawn, and the positions are those `set_active_samples` and
            `set_inactive_samples` take for the split: row positions for "main", positions
            within the stored rows for "train" and "test", 0 to n-1 for an extra split.
        sample_size : int or float or None, default 0.2
            A fraction of the rows, or a number of rows (None: a quarter).
        shuffle : bool, default True
            Draw at random; False takes the last rows in order.
        stratify : str or None, default None
            A column whose values the sample keeps in proportion.
        random_state : int or None, default 0
            The seed of the draw.

        Returns
        -------
        ValidationResult
            Key "subsample_random"; ``value["sample_idx"]`` holds the drawn positions.
        """
        from sklearn.model_selection import train_test_split
        inputs = call_inputs()
        candidates, rows = self._candidates(dataset)
        options = {"test_size": sample_size, "shuffle": shuffle, "random_state": random_state}
        if stratify is not None:
            names = self.dataset.all_feature_names
            if stratify not in names:
                raise ValueError(f"stratify {stratify!r} is not a column of the data set; columns: {names}.")
            values = self.dataset.get_data(dataset=dataset, features=[stratify])
            options["stratify"] = values[rows, names.index(stratify)]
        sample_idx = train_test_split(candidates, **options)[1]
        return ValidationResult(
            key=self.key, data=self.dataset.name, inputs=inputs, value={"sample_idx": sample_idx}
        )
