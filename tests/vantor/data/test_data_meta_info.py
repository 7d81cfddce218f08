import copy
import json
import pickle

import pytest

from vantor.data.meta_info import DataMetaInfo, Feature


def make_meta(names=("a", "b", "y"), types=("numerical", "categorical", "numerical"), **kwargs):
    return DataMetaInfo(feature_names=list(names), feature_types=list(types), **kwargs)


def fields(record):
    return record.to_dict()


class TestFeature:
    def test_defaults_and_mapping_round_trip(self):
        record = Feature(0, "age", "numerical")
        assert record.to_dict() == {
            "id": 0, "name": "age", "type": "numerical", "active": True, "target": False,
            "sample_weight": False, "prediction": False, "prediction_proba": False,
        }
        assert list(record.to_dict()) == list(record.to_dict(light=False))
        assert record.is_feature()
        assert fields(Feature(**record.to_dict())) == record.to_dict()

    def test_roles_and_activity_move_independently(self):
        record = Feature(1, "w", "numerical", active=False)
        record.set_as_sample_weight()
        assert record.is_active() and not record.is_feature()
        record.deactivate()
        assert record.is_sample_weight() and not record.is_active()
        record.activate()
        record.set_as_prediction()
        record.remove_as_sample_weight()
        assert record.is_prediction() and not record.is_sample_weight()
        record.remove_all_tags()
        assert record.is_active() and record.is_feature()

    @pytest.mark.parametrize("bad", ["Numerical", "numeric", "", " date"])
    def test_set_type_refuses_unknown_types(self, bad):
        record = Feature(0, "c", "numerical")
        with pytest.raises(ValueError, match="^Invalid feature type, must be numerical, categorical, mixed, or date$"):
            record.set_type(bad)
        assert record.type == "numerical"
        record.set_type("date")
        assert not (record.is_numerical() or record.is_categorical() or record.is_mixed())


class TestConstruction:
    def test_names_form(self):
        meta = make_meta()
        assert list(meta.features) == ["a", "b", "y"]
        assert meta.target_feature_name == "y" and meta.task_type == "Regression"
        assert meta.feature_names == ["a", "b"] and meta.feature_indices == [0, 1]
        assert meta.feature_types == ["numerical", "categorical"]
        assert meta.feature_names_categorical == ["b"] and meta.feature_names_numerical == ["a"]
        assert (meta.target_feature_index, meta.target_feature_type) == (2, "numerical")
        assert meta.sample_weight_index is None and not meta.has_sample_weight()
        assert meta.version == 1 and meta.raw_train_idx is None

    @pytest.mark.parametrize(
        "last_type, given, expected",
        [
            ("categorical", None, "Classification"),
            ("numerical", "Classification", "Regression"),
            ("mixed", "Regression", "Regression"),
            ("date", None, None),
        ],
    )
    def test_task_type_follows_the_last_column(self, last_type, given, expected):
        meta = make_meta(types=("numerical", "numerical", last_type), task_type=given)
        assert meta.task_type == expected
        assert meta.is_classification() == (expected == "Classification")
        assert meta.is_regression() == (expected == "Regression")

    def test_repeated_name_keeps_first_place_and_last_record(self):
        meta = make_meta(names=("a", "b", "a"), types=("numerical", "numerical", "categorical"))
        assert list(meta.features) == ["a", "b"]
        assert meta.get_feature("a").id == 2 and meta.target_feature_type == "categorical"
        assert meta.feature_indices == [1]

    def test_integer_column_names_are_keys_while_records_hold_text(self):
        meta = make_meta(names=(0, 1), types=("numerical", "numerical"))
        assert meta.get_feature(0).name == "0"
        with pytest.raises(ValueError, match="Invalid feature name"):
            meta.get_feature("0")

    @pytest.mark.parametrize(
        "kwargs",
        [{}, {"feature_names": [], "feature_types": []}, {"feature_names": ["a", "b", "c"], "feature_types": ["numerical"] * 2}],
    )
    def test_malformed_names_form_fails(self, kwargs):
        with pytest.raises(ValueError):
            DataMetaInfo(**kwargs)

    def test_mapping_form_keeps_what_it_is_given(self):
        entries = {
            "k1": Feature(3, "other", "numerical", target=True).to_dict(),
            "k2": Feature(7, "k2", "categorical", target=True).to_dict(),
            "k3": Feature(9, "k3", "numerical").to_dict(),
        }
        meta = DataMetaInfo(features=entries, feature_names=["ignored"], task_type="Regression")
        assert meta.all_feature_names == ["k1", "k2", "k3"]
        assert meta.target_feature_name == "k2" and meta.get_feature("k1").is_target()
        assert meta.feature_indices == [9] and meta.task_type == "Regression"

    def test_empty_mapping_and_no_target(self):
        meta = DataMetaInfo(features={})
        assert meta.all_feature_names == [] and not meta.has_features() and not meta.has_target()
        with pytest.raises(ValueError, match="has no target, .* it holds no columns yet; load data"):
            meta.target_feature_index

    def test_views_are_live_and_stored_values_shared(self):
        train = [3, 1]
        meta = make_meta(train_idx=train)
        assert meta.raw_train_idx is train and meta.features is meta.features
        meta.get_feature("a").deactivate()
        assert meta.feature_names == ["b"]

    def test_deep_copy_and_pickle_reproduce_everything(self):
        meta = make_meta(train_idx=[0, 1], tags={"k": "v"})
        meta.set_sample_weight("a")
        for clone in (copy.deepcopy(meta), pickle.loads(pickle.dumps(meta))):
            assert clone.to_dict() == meta.to_dict()
            assert clone.sample_weight_name == "a"
            assert clone.get_feature("a") is not meta.get_feature("a")
            assert clone.raw_train_idx is not meta.raw_train_idx


class TestRoles:
    def test_conflict_refusal_leaves_every_role_in_place(self):
        meta = make_meta(names=("a", "w", "y"))
        meta.set_sample_weight("w")
        with pytest.raises(ValueError) as info:
            meta.set_sample_weight("y")
        assert str(info.value) == (
            "This feature is already assigned to be target.Please reset target to be None or another "
            "feature before setting it as sample_weight feature."
        )
        assert meta.sample_weight_name == "w" and meta.get_feature("w").is_sample_weight()
        with pytest.raises(ValueError, match="Invalid feature name"):
            meta.set_target_feature("tpyo")
        assert meta.target_feature_name == "y" and meta.get_feature("y").is_target()

    @pytest.mark.parametrize(
        "holder, setter, message",
        [
            ("prediction", "set_target_feature",
             "This feature is already assigned to be prediction.Please reset prediction to be None or another feature before setting it as target feature."),
            ("prediction_proba", "set_target_feature",
             "This feature is already assigned to be prediction_proba.Please reset prediction_proba to be None or another feature before setting it as target feature."),
            ("sample_weight", "set_target_feature",
             "This feature is already assigned to be sample_weight.Please reset sample_weight to be None or another feature before setting it as target feature."),
            ("prediction", "set_sample_weight",
             "This feature is already assigned to be prediction.Please reset prediction to be None or another feature before setting it as sample_weight feature."),
            ("prediction_proba", "set_prediction",
             "This feature is already assigned to be prediction_proba.Please reset prediction_proba to be None or another feature before setting it as prediction feature."),
            ("target", "set_prediction",
             "This feature is already assigned to be target.Please reset target to be None or another feature before setting it as prediction feature."),
            ("prediction", "set_prediction_proba",
             "This feature is already assigned to be prediction.Please reset prediction to be None or another feature before setting it as prediction_proba feature."),
            ("target", "set_prediction_proba",
             "This feature is already assigned to be target.Please reset target to be None or another feature before setting it as prediction_proba feature."),
            ("sample_weight", "set_prediction", "already assigned to be sample_weight"),
            ("sample_weight", "set_prediction_proba", "already assigned to be sample_weight"),
        ],
    )
    def test_conflict_messages(self, holder, setter, message):
        meta = make_meta(names=("a", "b", "c"), types=("numerical",) * 3)
        meta.set_target_feature(None)
        {"target": meta.set_target_feature, "sample_weight": meta.set_sample_weight,
         "prediction": meta.set_prediction, "prediction_proba": meta.set_prediction_proba}[holder]("a")
        with pytest.raises(ValueError) as info:
            getattr(meta, setter)("a")
        assert message in str(info.value)

    def test_moving_and_releasing_roles(self):
        meta = make_meta(names=("a", "b", "y"), types=("numerical", "categorical", "numerical"))
        meta.get_feature("b").deactivate()
        meta.set_prediction("a")
        meta.set_prediction_proba("b")
        assert meta.get_feature("b").is_active()  # a role activates its column
        meta.set_prediction_proba(None)
        assert meta.prediction_name == "a" and meta.get_feature("a").is_prediction()
        meta.set_task_type("Classification")
        meta.set_target_feature(None)
        assert meta.task_type == "Classification" and meta.feature_names == ["b", "y"]
        meta.set_target_feature("b")
        assert meta.task_type == "Classification"
        meta.set_feature_type("b", "numerical")
        assert meta.task_type == "Classification"  # the type change derives nothing
        meta.set_target_feature("y")
        assert meta.task_type == "Regression" and not meta.get_feature("b").is_target()

    def test_activity_setters(self):
        meta = make_meta(names=("a", "b", "c", "y"), types=("numerical",) * 4)
        meta.set_sample_weight("c")
        meta.set_active_features(["a", "b", "nope"])
        assert meta.feature_names == ["a", "b"] and not meta.get_feature("y").is_active()
        assert meta.get_feature("y").is_target()
        for protected, message in (("y", "target"), ("c", "sample_weight")):
            with pytest.raises(RuntimeError, match=f"^Cannot set {message} feature as inactive features$"):
                meta.set_inactive_features(["a", protected])
            assert meta.get_feature("a").is_active() and not meta.get_feature("y").is_active()
        meta.set_inactive_features([])
        assert all(record.is_active() for record in meta.features.values())
        meta.set_active_features([])
        assert not any(record.is_active() for record in meta.features.values())

    def test_set_feature_type_checks_name_and_type(self):
        meta = make_meta()
        with pytest.raises(ValueError, match="Invalid feature name"):
            meta.set_feature_type("nope", "numerical")
        with pytest.raises(ValueError, match="Invalid feature type"):
            meta.set_feature_type("a", "text")
        assert meta.get_feature("a").type == "numerical"


class TestFile:
    def test_to_dict_layout(self):
        meta = make_meta(names=("x1", "x2"), types=("numerical", "numerical"), name="credit")
        mapping = meta.to_dict()
        assert list(mapping) == [
            "name", "description", "tags", "version", "features", "feature_names", "feature_types",
            "train_idx", "test_idx", "inactive_sample_idx", "inactive_sample_idx_train",
            "inactive_sample_idx_test", "task_type",
        ]
        assert mapping["features"]["x2"]["target"] and mapping["task_type"] == "Regression"
        mapping["features"]["x1"]["active"] = False
        assert meta.get_feature("x1").is_active()

    def test_json_round_trip_and_ascii_text(self, tmp_path):
        meta = make_meta(names=("größe", "y"), types=("numerical", "categorical"), train_idx=[0, 2], test_idx=[1])
        meta.set_tags({"splitted": True, "data_splits": {"main": 3}})
        meta.set_prediction("größe")
        path = tmp_path / "meta.json"
        path.write_text(json.dumps(meta.to_dict()), encoding="ascii")
        assert "\\u00f6" in path.read_text()
        loaded = DataMetaInfo.from_json(path)
        assert json.dumps(loaded.to_dict()) == json.dumps(meta.to_dict())
        assert loaded.prediction_name == "größe" and loaded.task_type == "Classification"

    def test_missing_version_defaults_and_unknown_key_fails(self, tmp_path):
        mapping = make_meta().to_dict()
        del mapping["version"]
        path = tmp_path / "meta.json"
        path.write_text(json.dumps(mapping))
        assert DataMetaInfo.from_json(str(path)).version == 1
        path.write_text(json.dumps(dict(mapping, extra=1)))
        with pytest.raises(TypeError, match="extra"):
            DataMetaInfo.from_json(path)
