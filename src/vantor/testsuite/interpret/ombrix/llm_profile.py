"""Profile view: one feature's centred contribution inside each leading local linear model."""

import lumeplot
import numpy as np

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


def _percent(share):
    return str(float(round(float(share) * 100, 2)))


class LLMProfile:
    def run_llm_profile(self, feature, dataset="test", nllms=30):
        """Draw w * (x - mean x) of `feature` along its values in each of the leading models.

        Parameters
        ----------
        feature : str
            One of the data set's feature names.
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
        nllms : int, default 30
            The number of leading models (by id) considered; never more than are registered.

        Returns
        -------
        ValidationResult
            key "llm_profile"; value {"feature", "sample_idx_by_llms", "feature_names",
            "feature_importance"}; options a line chart over a density strip, or None when
            no model has a line to draw.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        fidx = list(self.dataset.feature_names).index(feature)
        stats = self.get_llm_statistics(X, y)
        n_models, all_bias_weight, sample_idx_by_llms = stats[0], stats[1], stats[2]
        feature_names, feature_importance = self.calculate_fi(X)
        value = {
            "feature": feature,
            "sample_idx_by_llms": sample_idx_by_llms,
            "feature_names": feature_names,
            "feature_importance": feature_importance,
        }
        options = self._visualize_llm_profile(
            X=X,
            fidx=fidx,
            feature_names=feature_names,
            sample_idx_by_llms=sample_idx_by_llms,
            all_weights=all_bias_weight[:, 1:],
            feature_importance=feature_importance,
            nllms=min(n_models, nllms),
        )
        return ValidationResult(
            key="llm_profile", data=self.dataset.name, model=self.model.name, inputs=inputs, value=value, options=options
        )

    @staticmethod
    def _visualize_llm_profile(X, fidx, feature_names, sample_idx_by_llms, all_weights, feature_importance, nllms):
        xs, ys, labels = [], [], []
        for k in range(nllms):
            x_k = np.asarray(X)[sample_idx_by_llms[k], fidx].astype(float)
            c_k = x_k * all_weights[k, fidx]
            if len(x_k) == 0:
                continue
            c_k = c_k - np.mean(c_k)
            order = np.argsort(x_k, kind="stable")
            if np.std(x_k) < 1e-05:
                continue
            xs.append(x_k[order])
            ys.append(c_k[order])
            labels.append(np.full(len(x_k), k))
        if not xs:
            return None
        x, y, label = np.concatenate(xs), np.concatenate(ys), np.concatenate(labels)
        lim = (float(np.min(x)), float(np.max(x)))
        profile = lumeplot.lineplot(x, y, label=label, symbol="circle")
        density = lumeplot.kdeplot(x=x, label=label, common_norm=False)
        for figure in (profile, density):
            figure.set_xaxis(axis_type="value", lim=lim)
        combined = lumeplot.SubPlots(
            [profile, density],
            subplots_grid=[1, 10],
            subplots_position=[[[0, 1], [0, 7]], [[0, 1], [8, 10]]],
        )
        title = "LLM Feature Importance of " + feature_names[fidx] + ": " + _percent(feature_importance[fidx]) + "%"
        combined.set_title(title, fontsize=15)
        return combined.render()
