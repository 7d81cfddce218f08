import numpy as np
import pandas as pd
import pytest

from vantor.data.utils.checks import check_duplicate, check_inf, check_nan, check_type, is_date_column, is_numeric


@pytest.mark.parametrize(
    "values, expected, mixed",
    [
        (["1", "2", "x", "x"], "mixed", ["x"]),
        (["1", "2", None, "2"], "mixed", None),
        ([1, 2, 3, 4, 5, 1], "categorical", None),
        ([1, 2, 3, 4, 5, 6], "numerical", None),
        ([1.5, 2.5, np.nan, 1.5, 2.5, 1.5], "numerical", None),
        ([True, False, True, True, False, True], "categorical", None),
        (["1", "2", "3", "1", "2", "3"], "categorical", None),
        (["1", "2", "3", "4", "5", "6", "7"], "numerical", None),
        (["red", "blue", "green", "cyan", "teal", "gold", "pink"], "categorical", None),
        (["2021-01-05", "2021-02-07", "2021-03-09"], "date", None),
        (["2021-01-05", None, "2021-03-09"], "categorical", None),
        (pd.to_datetime(["2021-01-05", "2021-02-07"]), "date", None),
        ([20210105, 20210207, 20210309, 20210401, 20210502, 20210603], "numerical", None),
        ([None, None, None], "categorical", None),
        ([np.nan, np.nan, np.nan], "numerical", None),
    ],
)
def test_check_type_rules(values, expected, mixed):
    frame = pd.DataFrame({"c": values})
    types, mixed_values = check_type(frame)
    assert types == [expected]
    assert mixed_values.get("c") == mixed


def test_check_type_threshold_order_and_no_change():
    frame = pd.DataFrame({"z": list(range(10)), "a": ["p", "q"] * 5})
    before = frame.copy()
    assert check_type(frame, max_categories=10) == (["categorical", "categorical"], {})
    assert check_type(frame) == (["numerical", "categorical"], {})
    pd.testing.assert_frame_equal(frame, before)


def test_is_numeric_and_is_date_column():
    assert [is_numeric(v) for v in ["3.5", " 7 ", "1e3", "nan", "abc", ""]] == [True, True, True, True, False, False]
    with pytest.raises(TypeError):
        is_numeric([1])
    assert not is_date_column(pd.Series(["2021-01-01", "5"]))


def test_cell_checks():
    frame = pd.DataFrame({"a": [1.0, np.inf, np.nan], "b": ["inf", None, "x"]})
    assert check_nan(frame).tolist() == [[False, False], [False, True], [True, False]]
    assert check_inf(frame).tolist() == [[False, False], [True, False], [False, False]]
    assert check_nan(np.array([1.0, np.nan, 2.0, 3.0])).shape == (4, 1)
    rows = pd.DataFrame({"v": ["a", "b", "a", "c", "b"]})
    assert check_duplicate(rows).index.tolist() == [0, 1, 2, 4]
    assert check_duplicate(np.array([[1, 2], [3, 4]])).empty


def test_counting_reads_past_the_first_rows():
    few_then_many = pd.DataFrame({"c": [1, 2] * 1000 + [3, 4, 5, 6]})
    assert check_type(few_then_many)[0] == ["numerical"]
    assert check_type(few_then_many.iloc[:2000])[0] == ["categorical"]


# Texts typed alike on pandas 2 and 3 (pandas 3 parses "1st" or "May" as dates of the year 1).
TEXTS = [
    (["1st", "2nd", "3rd", "1st"], "categorical"),
    (["9th", "10th", "12th"], "categorical"),
    (["May", "June", "July"], "categorical"),
    (["Monday", "Tuesday", "Friday"], "categorical"),
    (["Jan", "Feb", None], "categorical"),
    (["2019", "2020", "2021"], "categorical"),
    (["2021-01-05", "2021-02-07", "2021-03-09"], "date"),
    (["2021-01-05T10:00:00", "2021-01-06T11:30:00"], "date"),
    (["05/01/2021", "06/02/2021", "07/03/2021"], "date"),
    (["May 2021", "June 2021", "July 2021"], "date"),
    (["2021-01-05", "Jan 5 2021", "05/01/2021"], "categorical"),
    (["2021-01-05", None, "2021-03-09"], "categorical"),
]


# Texts that a lenient date parser (pandas 3's) reads as dates, with the type they have on pandas 2.
LENIENTLY_PARSED = [
    (["1-2", "3-5", "6-10"], "categorical"),
    (["10/20", "3/5", "1/2"], "categorical"),
    (["1st", "May", "1-2 years"], "categorical"),
    (["2021-01", "2021-03"], "date"),
    (["1/5/21", "2/6/21"], "date"),
    (["5 Jan 21", "6 Feb 21"], "date"),
    (["12:30", "08:15"], "date"),
]


@pytest.mark.pandas3
@pytest.mark.parametrize("values, expected", LENIENTLY_PARSED)
def test_number_ranges_stay_texts_whatever_the_date_parser_reads(values, expected, monkeypatch):
    from vantor.data.utils import checks

    # A parser that reads every text as a date: the type then comes from the texts alone.
    monkeypatch.setattr(checks, "_to_datetime", lambda texts: pd.Series(pd.Timestamp("2001-01-02"), index=texts.index))
    assert check_type(pd.DataFrame({"c": values}))[0] == [expected]


@pytest.mark.pandas3
@pytest.mark.parametrize("values, expected", TEXTS + LENIENTLY_PARSED)
def test_texts_are_typed_alike_on_every_pandas(values, expected):
    assert check_type(pd.DataFrame({"c": values}))[0] == [expected]
    # a column the caller declared categorical stays so, whatever its texts read as
    assert check_type(pd.DataFrame({"c": pd.Series(values, dtype="category")}))[0] == ["categorical"]


def test_the_date_rule_reads_texts_as_its_pattern_did_in_one_pass():
    import random
    import re

    from vantor.data.utils.checks import _names_a_date

    # The pattern the rule replaces, which backtracked over long texts.
    pattern = re.compile(r"\d{4}|\d+\D+\d+\D+\d+|\d:\d\d|\d+\D*[^\W\d_]\D*\d+|[^\W\d_]\D*\d+\D+\d+")
    rng = random.Random(3)
    texts = ["".join(rng.choice("0123456789:-/ a.Jé_") for _ in range(rng.randint(0, 14))) for _ in range(20_000)]
    assert [_names_a_date(text) for text in texts] == [bool(pattern.search(text)) for text in texts]
    # A text longer than any written date is no date, whatever it holds.
    assert not _names_a_date("2021-01-05" + " " * 100)


@pytest.mark.parametrize("length", [131_073, 1_000_000])
def test_long_texts_load_as_categories(length, tmp_path):
    from vantor.data.local_dataset import LocalDataSet

    # The texts the pattern backtracked over longest: numbers and words, and a lone date.
    note = ("12 ab 3 " * (length // 8 + 1))[:length]
    frame = pd.DataFrame({"note": [note, "2021-01-05", "x"] * 3, "cell": ["2021-01-05 " + note[:length - 11]] * 9,
                          "y": [0, 1, 0] * 3})
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    assert ds.all_feature_types[:2] == ["categorical", "categorical"]
    frame.to_csv(tmp_path / "notes.csv", index=False)
    ds.load_csv(str(tmp_path / "notes.csv"))
    assert ds.all_feature_types[:2] == ["categorical", "categorical"]


@pytest.mark.pandas3
@pytest.mark.parametrize("form", ["%d/%m/%Y", "%d.%m.%Y", "%d-%m-%Y", "%d/%m/%y %H:%M", "%m/%d/%Y"])
def test_dates_written_day_first_read_day_first_where_a_day_is_above_12(form):
    from vantor.data.local_dataset import LocalDataSet

    days = pd.date_range("2020-01-01 10:30", periods=60, freq="D")
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"d": days.strftime(form), "y": np.arange(60) % 2}))
    assert ds.all_feature_types[0] == "date"
    expected = days if "%H" in form else days.normalize()
    assert list(ds.get_data()[:, 0]) == list(expected)
    table = ds.summary().table["date"]
    assert table.loc["d", "missing"] == 0 and table.loc["d", "range_days"] == 59


@pytest.mark.pandas3
def test_a_column_of_dates_in_both_orders_is_a_category_and_refused_as_dates():
    from vantor.data.local_dataset import LocalDataSet

    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"d": ["15/01/2020", "01/15/2020", "02/03/2020"] * 3, "y": [0, 1, 1] * 3}))
    assert ds.all_feature_types[0] == "categorical"
    with pytest.raises(ValueError, match=r"'d' holds dates written day first \('15/01/2020'\) and month first "
                                         r"\('01/15/2020'\).*set_feature_type\('d', 'categorical'\)"):
        ds.set_feature_type("d", "date")
    assert ds.all_feature_types[0] == "categorical"
