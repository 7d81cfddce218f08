"""The entry of the feature selections: one fresh step per call over the bound data set."""

from vantor.data.feature_selection.corr import FeatureSelectCORR
from vantor.data.feature_selection.rcit import FeatureSelectRCIT
from vantor.data.feature_selection.xgbpfi import FeatureSelectXGBPFI


class FeatureSelection:
    """Ranks the input features of one data set against its target; changes nothing in it."""

    def __init__(self, dataset):
        self.__dataset = dataset

    def feature_select_corr(self, dataset: str = "train", method: str = "pearson", threshold: float = 0.2,
                            random_state: int = 0):
        """Select by absolute association with the target (see `FeatureSelectCORR.run`)."""
        return FeatureSelectCORR(dataset=self.__dataset).run(
            dataset=dataset, method=method, threshold=threshold, random_state=random_state
        )

    def feature_select_xgbpfi(self, dataset: str = "train", n_repeats: int = 10, threshold: float = 0.1,
                              random_state: int = 0):
        """Select by share of permutation importance (see `FeatureSelectXGBPFI.run`)."""
        return FeatureSelectXGBPFI(dataset=self.__dataset).run(
            dataset=dataset, n_repeats=n_repeats, threshold=threshold, random_state=random_state
        )

    def feature_select_rcit(self, dataset: str = "train", threshold: float = 1e-06, n_fourier: int = 25,
                            n_fourier2: int = 5, n_forwards: int = 2, random_state: int = 0):
        """Select a Markov boundary of the target (see `FeatureSelectRCIT.run`)."""
        return FeatureSelectRCIT(dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, n_fourier=n_fourier, n_fourier2=n_fourier2,
            n_forwards=n_forwards, random_state=random_state,
        )
