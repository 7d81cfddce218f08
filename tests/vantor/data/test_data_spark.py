import shutil
import warnings

import pandas as pd
import pytest

from vantor.data.base import DataSetBase

pytest.importorskip("pyspark")
if shutil.which("java") is None:
    pytest.skip("no Java runtime for the Spark session", allow_module_level=True)


@pytest.fixture(scope="module")
def spark():
    import signal

    from pyspark.sql import SparkSession

    # The context sets a SIGINT handler of its own and leaves it after it stops.
    handler = signal.getsignal(signal.SIGINT)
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
    signal.signal(signal.SIGINT, handler)


def test_load_spark_reads_a_parquet_file(spark, tmp_path):
    frame = pd.DataFrame({"age": [31, 45, 27], "city": ["Oslo", "Rome", "Lima"], "y": [0.5, 1.5, 2.5]})
    path = str(tmp_path / "people.parquet")
    spark.createDataFrame(frame).coalesce(1).write.parquet(path)
    ds = DataSetBase()
    # PySpark's own warnings on pandas 3 (its support of it, the forms its conversion calls) are
    # no concern of the caller's, who keeps their own filters.
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        warnings.simplefilter("error", DeprecationWarning)
        filters = list(warnings.filters)
        ds.load_spark(path)
        assert warnings.filters == filters
    loaded = ds.data.sort_values("age").reset_index(drop=True)
    pd.testing.assert_frame_equal(loaded, frame.sort_values("age").reset_index(drop=True), check_dtype=False)
    assert ds.target_feature_name == "y" and ds.all_feature_names == ["age", "city", "y"]


def test_load_spark_errors_change_nothing(spark, tmp_path):
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"a": [1.0], "y": [2.0]}))
    with pytest.raises(Exception, match="absent"):
        ds.load_spark(str(tmp_path / "absent.parquet"))
    assert ds.all_feature_names == ["a", "y"]


def test_a_running_session_is_used_as_it_is(spark, tmp_path):
    path = str(tmp_path / "one.parquet")
    spark.createDataFrame(pd.DataFrame({"a": [1.0, 2.0], "y": [0.0, 1.0]})).write.parquet(path)
    DataSetBase().load_spark(path)
    from pyspark.sql import SparkSession

    assert SparkSession.getActiveSession() is spark
    assert spark.conf.get("spark.sql.shuffle.partitions") == "1"


LOCAL_SESSION = """
import json
from pyspark.sql import SparkSession
from vantor.data.base import _local_spark_session

assert SparkSession.getActiveSession() is None
session = _local_spark_session(SparkSession)
conf = session.sparkContext.getConf()
print(json.dumps([conf.get("spark.driver.host"), conf.get("spark.driver.bindAddress"),
                  session.sparkContext.uiWebUrl]))
session.stop()
"""


def test_a_session_started_here_binds_to_loopback_without_a_ui():
    import json
    import os
    import subprocess
    import sys

    env = {key: value for key, value in os.environ.items() if key != "SPARK_LOCAL_IP"}
    done = subprocess.run([sys.executable, "-c", LOCAL_SESSION], capture_output=True, text=True, timeout=180,
                          env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == ["127.0.0.1", "127.0.0.1", None]
