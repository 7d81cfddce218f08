import shutil

import pandas as pd
import pytest

from vantor.data.base import DataSetBase

pytest.importorskip("pyspark")
if shutil.which("java") is None:
    pytest.skip("no Java runtime for the Spark session", allow_module_level=True)


@pytest.fixture(scope="module")
def spark():
    from pyspark.sql import SparkSession

    # Built as the loader builds it, so its getOrCreate reuses this session.
    session = (
        SparkSession.builder.master("local")
        .appName("Vantor Data Loader")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .getOrCreate()
    )
    yield session
    session.stop()


def test_load_spark_reads_a_parquet_file(spark, tmp_path):
    frame = pd.DataFrame({"age": [31, 45, 27], "city": ["Oslo", "Rome", "Lima"], "y": [0.5, 1.5, 2.5]})
    path = str(tmp_path / "people.parquet")
    spark.createDataFrame(frame).coalesce(1).write.parquet(path)
    ds = DataSetBase()
    ds.load_spark(path)
    loaded = ds.data.sort_values("age").reset_index(drop=True)
    pd.testing.assert_frame_equal(loaded, frame.sort_values("age").reset_index(drop=True), check_dtype=False)
    assert ds.target_feature_name == "y" and ds.all_feature_names == ["age", "city", "y"]


def test_load_spark_errors_change_nothing(spark, tmp_path):
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"a": [1.0], "y": [2.0]}))
    with pytest.raises(Exception, match="absent"):
        ds.load_spark(str(tmp_path / "absent.parquet"))
    assert ds.all_feature_names == ["a", "y"]
