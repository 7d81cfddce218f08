"""Make the built-in data sets shipped in src/vantor/data/dataset/.

Run from the repository root: ``.venv/bin/python scripts/make_builtin_datasets.py``. The output
is the same at every run (fixed seeds, pinned source). Every file has its target last.

Sources and licences:

- BikeSharing.csv: ``ISLP/data/Bikeshare.csv`` of the ISLP 0.6.0 wheel (BSD licence; fetched
  with pip), the hourly rental counts of Washington D.C.'s bike-sharing system in 2011 from the
  UCI Machine Learning Repository (Fanaee-T and Gama, CC BY 4.0). The columns "casual" and
  "registered", which sum to the target "bikers", are dropped.
- TaiwanCredit.csv: simulated, after the published description of the UCI "default of credit
  card clients" data (Yeh and Lien, 2009: Taiwan, 2005, CC BY 4.0): its columns, value codes,
  ranges and rates (about 22% defaults), with target "FlagDefault". No record is real.
- CaliforniaHousing.csv: simulated, after the published description of the 1990 California
  census block-group data (Pace and Barry, 1997): its eight inputs, their ranges and the median
  house value in units of 100,000 dollars, capped at 5.00001 as in the public set. No record is
  real.
- SimuCredit.csv: simulated credit applications with a binary target "Status" (1: approved)
  and two demographic columns for fairness analyses. Our own; no licence restriction.

The simulated sets keep the row counts small so that tests and examples stay quick.
"""

import os
import subprocess
import sys
import tempfile
import zipfile

import numpy as np
import pandas as pd

OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "vantor", "data", "dataset")

TAIWAN_ROWS = 5000
CALIFORNIA_ROWS = 4000
SIMU_CREDIT_ROWS = 5000


def bike_sharing():
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--no-deps", "--quiet", "-d", folder, "ISLP==0.6.0"],
            check=True,
        )
        (wheel,) = [name for name in os.listdir(folder) if name.endswith(".whl")]
        with zipfile.ZipFile(os.path.join(folder, wheel)) as archive:
            with archive.open("ISLP/data/Bikeshare.csv") as handle:
                frame = pd.read_csv(handle)
    return frame.drop(columns=["casual", "registered"])


def _logistic(z):
    return 1.0 / (1.0 + np.exp(-z))


def _codes(rng, n, values, shares):
    shares = np.asarray(shares, dtype=float)
    return rng.choice(values, size=n, p=shares / shares.sum())


def taiwan_credit(n=TAIWAN_ROWS, seed=2005):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame()
    # Credit limits in steps of 10,000 NT dollars, right-skewed (mean about 167,000).
    limit = np.exp(rng.normal(11.75, 0.75, n))
    frame["LIMIT_BAL"] = np.clip(np.round(limit / 10000) * 10000, 10000, 1000000).astype(int)
    frame["SEX"] = _codes(rng, n, [1, 2], [39.6, 60.4])
    frame["EDUCATION"] = _codes(rng, n, [0, 1, 2, 3, 4, 5, 6], [0.05, 35.3, 46.8, 16.4, 0.4, 0.9, 0.2])
    frame["MARRIAGE"] = _codes(rng, n, [0, 1, 2, 3], [0.2, 45.5, 53.2, 1.1])
    age = rng.gamma(5.0, 2.4, n) + 21 + 6 * (frame["MARRIAGE"].to_numpy() == 1)
    frame["AGE"] = np.clip(np.round(age), 21, 79).astype(int)

    # One latent risk per client drives repayment statuses, bills and the default.
    risk = rng.normal(0, 1, n) - 0.35 * (np.log(frame["LIMIT_BAL"]) - 11.75) / 0.75
    statuses = []
    level = risk + rng.normal(0, 0.6, n)
    for _ in range(6):
        level = 0.75 * level + 0.45 * rng.normal(0, 1, n)
        status = np.select(
            [level < -1.3, level < -0.55, level < 0.95, level < 1.45, level < 2.3],
            [-2, -1, 0, 1, 2],
            default=np.clip(np.round(level), 3, 8),
        )
        statuses.append(status.astype(int))
    for month, status in enumerate(statuses, start=1):
        frame["PAY_" + str(month)] = status

    usage = np.clip(rng.beta(0.8, 1.6, n) + 0.15 * (risk > 0.8), 0, 1.1)
    bill = usage * frame["LIMIT_BAL"].to_numpy()
    bills = []
    for month in range(6):
        bill = np.maximum(bill * rng.normal(0.97, 0.08, n), 0)
        current = bill * (statuses[month] != -2)
        refund = rng.random(n) < 0.02
        current = np.where(refund, -rng.exponential(2000, n), current)
        bills.append(np.round(current).astype(int))
    for month, amount in enumerate(bills, start=1):
        frame["BILL_AMT" + str(month)] = amount
    for month in range(6):
        share = np.where(statuses[month] <= 0, rng.beta(1.2, 6, n), rng.beta(0.5, 12, n))
        paid = np.maximum(bills[month], 0) * share
        paid = np.where(rng.random(n) < 0.17, 0, paid)
        frame["PAY_AMT" + str(month + 1)] = np.round(paid).astype(int)

    score = -1.85 + 0.9 * risk + 0.55 * np.maximum(statuses[0], 0) + 0.15 * (frame["SEX"].to_numpy() == 1)
    frame["FlagDefault"] = (rng.random(n) < _logistic(score)).astype(int)
    return frame


_REGIONS = [
    # centre latitude, centre longitude, spread, share, price level
    (34.05, -118.25, 0.45, 0.34, 0.45),  # Los Angeles basin
    (37.65, -122.15, 0.40, 0.21, 0.75),  # Bay Area
    (32.80, -117.05, 0.25, 0.08, 0.35),  # San Diego
    (38.60, -121.45, 0.35, 0.07, 0.0),  # Sacramento
    (36.70, -119.75, 0.70, 0.16, -0.35),  # Central Valley
    (39.90, -122.40, 0.90, 0.08, -0.30),  # north
    (34.20, -116.80, 0.60, 0.06, -0.25),  # inland south
]


def california_housing(n=CALIFORNIA_ROWS, seed=1990):
    rng = np.random.default_rng(seed)
    region = _codes(rng, n, np.arange(len(_REGIONS)), [r[3] for r in _REGIONS])
    centre = np.array([r[:3] for r in _REGIONS])[region]
    latitude = np.clip(centre[:, 0] + rng.normal(0, 1, n) * centre[:, 2], 32.54, 41.95)
    longitude = np.clip(centre[:, 1] + rng.normal(0, 1, n) * centre[:, 2], -124.35, -114.31)
    price_level = np.array([r[4] for r in _REGIONS])[region]

    income = np.clip(np.exp(rng.normal(1.25, 0.45, n) + 0.25 * price_level), 0.4999, 15.0001)
    house_age = np.clip(np.round(rng.triangular(1, 30, 53, n)), 1, 52)
    rooms = np.clip(np.exp(rng.normal(1.62, 0.22, n)) + 0.25 * (income - 3.87), 0.85, 141.9)
    bedrooms = np.clip(rooms * rng.normal(0.2, 0.025, n) + rng.normal(0.04, 0.03, n), 0.33, 34.1)
    population = np.clip(np.round(np.exp(rng.normal(7.05, 0.72, n))), 3, 35682)
    occupancy = np.clip(np.exp(rng.normal(1.03, 0.25, n)), 0.69, 1243.3)

    log_value = (
        -0.25
        + 0.42 * np.log(income)
        + 0.9 * price_level
        + 0.004 * (house_age - 28.6)
        - 0.06 * (occupancy - 3.0)
        + rng.normal(0, 0.28, n)
    )
    value = np.clip(np.exp(log_value) * 1.15, 0.14999, 5.00001)
    return pd.DataFrame(
        {
            "MedInc": income.round(4),
            "HouseAge": house_age,
            "AveRooms": rooms.round(6),
            "AveBedrms": bedrooms.round(6),
            "Population": population,
            "AveOccup": occupancy.round(6),
            "Latitude": latitude.round(2),
            "Longitude": longitude.round(2),
            "MedHouseVal": value.round(5),
        }
    )


def simu_credit(n=SIMU_CREDIT_ROWS, seed=7):
    rng = np.random.default_rng(seed)
    gender = _codes(rng, n, [0, 1], [0.5, 0.5])
    race = _codes(rng, n, [0, 1], [0.65, 0.35])
    # Group differences in the inputs, not in the decision rule, so that fairness analyses
    # have something to find and something to mitigate.
    mortgage = np.round(np.maximum(rng.normal(160000 - 25000 * race, 70000, n), 0), -2)
    balance = np.round(np.maximum(rng.gamma(2.0, 1800 + 300 * race, n), 0), 2)
    utilization = np.clip(rng.beta(2, 4, n) + 0.05 * race, 0, 1).round(4)
    past_due = np.where(rng.random(n) < 0.12 + 0.04 * race, np.round(rng.exponential(350, n), 2), 0.0)
    delinquency = np.minimum(rng.poisson(0.25 + 0.8 * (past_due > 0), n), 6)
    inquiry = np.minimum(rng.poisson(1.2 + 0.3 * gender, n), 9)
    open_trade = np.minimum(rng.poisson(3.0, n), 12)

    score = (
        1.1
        - 2.6 * utilization
        - 0.7 * delinquency
        - 0.0012 * past_due
        - 0.18 * inquiry
        + 0.08 * open_trade
        + 0.0000035 * mortgage
        - 0.00006 * balance
    )
    status = (rng.random(n) < _logistic(score)).astype(int)
    return pd.DataFrame(
        {
            "Mortgage": mortgage,
            "Balance": balance,
            "AmountPastDue": past_due,
            "Delinquency": delinquency,
            "Inquiry": inquiry,
            "OpenTrade": open_trade,
            "Utilization": utilization,
            "Gender": gender,
            "Race": race,
            "Status": status,
        }
    )


def main():
    os.makedirs(OUT, exist_ok=True)
    makers = {
        "BikeSharing": bike_sharing,
        "TaiwanCredit": taiwan_credit,
        "SimuCredit": simu_credit,
        "CaliforniaHousing": california_housing,
    }
    for name, make in makers.items():
        frame = make()
        frame.to_csv(os.path.join(OUT, name + ".csv"), index=False)
        print(name, frame.shape)


if __name__ == "__main__":
    main()
