"""One fleet worker at a time, on an SQLite study: its options, gains over its baseline, the shared
budget's bookkeeping, and the checks that keep a worker from joining the wrong study."""

import csv
import pathlib
import sys
from types import SimpleNamespace

import optuna
import pytest
import yaml

from knobsmith import cli
from knobsmith.tuner import fleet
from knobsmith.tuner import study as studies

HERE = str(pathlib.Path(__file__).resolve().parent)
if HERE not in sys.path:
    sys.path.insert(0, HERE)
from conftest import guarded  # noqa: E402
from test_fleet import values, workload  # noqa: E402


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    monkeypatch.chdir(workload(tmp_path / "host", x=0, mode="a", iterations=6))
    return tmp_path / "host"


def storage(folder):
    return f"sqlite:///{folder / 'study.db'}"


def tune(folder, *args):
    beats = ["--heartbeat", "1"] if "--study" in args else []
    return cli.main(["tune", "tune.yaml", "--report", "report", *beats, *args])


@pytest.mark.parametrize("args, said", [
    (["--study", "s"], "--study names a study shared by a fleet: --storage URL says where it is kept"),
    (["--worker", "w1"], "--worker belongs to a worker of a fleet: --study NAME --storage URL names its study"),
    (["--relative", "--heartbeat", "2", "--reconnect", "5"], "--relative, --heartbeat, --reconnect belong to a worker"),
    (["--study", "s", "@storage", "--confirm", "2"], "leave --confirm out with --study"),
    (["--study", "s", "@storage", "--resume"], "leave --resume out with --study"),
    (["--study", "s", "@storage", "--pareto"], "leave --pareto out with --study"),
    (["--study", "s", "@storage", "--minimal"], "--minimal measures on one host from the confirmed best"),
    (["--minimal", "--confirm", "0"], "--minimal starts from the best the confirmation measured"),
    (["--minimal", "--pareto"], "--minimal starts from one confirmed best and --pareto confirms none"),
    (["--study", "s", "@storage", "--worker", "a b"], "--worker 'a b': a worker's name is 1 to 64 letters"),
])
def test_options_of_a_fleet_are_checked_before_anything_is_read(folder, capsys, args, said):
    args = [part for arg in args for part in (["--storage", storage(folder)] if arg == "@storage" else [arg])]
    assert tune(folder, *args) == 1
    assert said in capsys.readouterr().err
    assert not (folder / "history").exists() and not (folder.parent / "state").exists()


def test_relative_values_are_gains_over_the_workers_baseline_and_keep_the_raw_metric(folder, capsys):
    assert tune(folder, "--storage", storage(folder), "--study", "gains", "--relative", "--worker", "h1") == 0
    with open(folder / "report" / "trials.csv", newline="") as stream:
        rows = [row for row in csv.DictReader(stream) if row["state"] != "REPEAT"]
    assert rows and all(row["worker"] == "h1" for row in rows)
    for row in rows:  # the baseline (x=0, mode a) scores 51
        assert float(row["score gain %"]) == pytest.approx((float(row["score"]) - 51) / 51 * 100)
    best = yaml.safe_load((folder / "report" / "best.yaml").read_text())
    assert best["values_are"] == "gains in percent over the baseline of the worker that measured them"
    assert best["improvement_percent"] == round(best["best"], 2)
    study = optuna.load_study(study_name="gains", storage=storage(folder))
    measured = [trial for trial in study.trials if trial.state.name == "COMPLETE" and "duplicate_of" not in trial.user_attrs]
    assert sorted(trial.user_attrs["raw"] for trial in measured) == sorted(float(row["score"]) for row in rows)
    assert {trial.user_attrs["host"] for trial in measured} == {fleet.socket.gethostname()}

    # Another worker may not record raw values in a study of gains: refused before it reads anything.
    before = (folder / "history").read_text()
    assert tune(folder, "--storage", storage(folder), "--study", "gains", "--worker", "h2") == 1
    assert "the study gains measures score (maximize, as gains over each host's baseline (--relative))" in \
        capsys.readouterr().err
    assert (folder / "history").read_text() == before
    assert not (folder.parent / "state" / "knobsmith" / "tune@h2").exists()


def test_a_study_of_one_hosts_run_is_neither_joined_nor_reported_as_a_fleets(folder, capsys):
    assert cli.main(["tune", "tune.yaml", "--report", "solo", "--storage", storage(folder), "--confirm", "0"]) == 0
    assert tune(folder, "--storage", storage(folder), "--study", "knobsmith-tune") == 1
    assert "holds a run of a single host, not a fleet's" in capsys.readouterr().err
    assert cli.main(["report", "--storage", storage(folder), "--study", "knobsmith-tune"]) == 1
    assert "the study knobsmith-tune is not a fleet's" in capsys.readouterr().err
    assert cli.main(["report", "--storage", storage(folder), "--study", "nothing"]) == 1
    assert f"there is no study nothing in {storage(folder)}" in capsys.readouterr().err


def test_a_worker_name_in_use_by_a_live_process_is_refused(folder, capsys):
    """A second process with the same name would restore its backup under the first one's trial."""
    study = optuna.create_study(storage=studies.database(storage(folder), 1), study_name="busy",
                                direction="maximize")
    study.set_user_attr(fleet.FLEET, {"metric": "score", "direction": "maximize", "relative": False})
    with fleet.quiet_asking():
        trial = study.ask()
    with fleet.Heartbeat(study, trial, 1):
        fleet.Fleet("h1", fleet.Settings("score", "maximize", False), 1).claim(trial)
        assert tune(folder, "--storage", storage(folder), "--study", "busy", "--worker", "h1") == 1
    err = capsys.readouterr().err
    assert ("worker h1 is measuring trial 0 of the study busy in another process: give this one its own "
            "--worker NAME") in err
    assert "worker h1: trial 0 was left running when it stopped; waiting up to 4 s for its heartbeat" in err
    assert not (folder / "history").exists() and values(folder) == ("0", "a")


def trial(number, state="COMPLETE", *, x=0, worker="w1", **attrs):
    return SimpleNamespace(number=number, state=SimpleNamespace(name=state), params={"x": x, "mode": "a"},
                           user_attrs={"worker": worker, "claim": f"{worker}:{number}", **attrs})


MINE = trial(9, "RUNNING", x=9, worker="me")


@pytest.mark.parametrize("others, budget, verdict", [
    ([trial(0, x=1), trial(1, "RUNNING", x=2)], 3, None),
    ([trial(0, x=1), trial(1, "RUNNING", x=2)], 2, ("budget", None)),
    # Not counted: answered with an earlier result, set aside, cut short, or never claimed.
    ([trial(0, x=1, duplicate_of=3), trial(1, "FAIL", x=2, not_run="budget"), trial(2, "FAIL", x=3, cut_short=True),
      SimpleNamespace(number=4, state=SimpleNamespace(name="RUNNING"), params={}, user_attrs={})], 1, None),
    ([trial(0, "FAIL", x=1, failure="refused")], 1, ("budget", None)),
    ([trial(0, x=9)], 5, ("duplicate", 0)),
    ([trial(1, "RUNNING", x=9), trial(0, x=9)], 5, ("duplicate", 0)),  # the measured one, whose result is known
    ([trial(1, "RUNNING", x=9)], 5, ("duplicate", 1)),
    ([trial(0, "FAIL", x=9, cut_short=True)], 5, None),  # cut short: its configuration was never measured
])
def test_admission_to_the_shared_budget(others, budget, verdict):
    found = fleet.Fleet.admit([*others, MINE], MINE.user_attrs["claim"], dict(MINE.params), budget)
    assert (None if found is None else (found[0], None if found[1] is None else found[1].number)) == verdict


@pytest.mark.parametrize("url, shown", [
    ("postgresql://knobsmith:s3cr:et@127.0.0.1:1/k", "postgresql://knobsmith:***@127.0.0.1:1/k"),
    ("mysql+pymysql://fleet:secret@127.0.0.1:1/fleet", "mysql+pymysql://fleet:***@127.0.0.1:1/fleet"),
    ("postgresql://knobsmith@127.0.0.1:1/k", "postgresql://knobsmith@127.0.0.1:1/k"),
    ("postgresql://knobsmith:Pw/s3cr@127.0.0.1:1/k", "postgresql://knobsmith:***@127.0.0.1:1/k"),
    ("postgresql://knobsmith:a@s3cr@127.0.0.1:1/k", "postgresql://knobsmith:***@127.0.0.1:1/k"),
    ("postgresql://knobsmith@127.0.0.1:1/k?sslmode=disable&password=s3cr%2Fet",
     "postgresql://knobsmith@127.0.0.1:1/k?password=***&sslmode=disable"),
    # Not a URL SQLAlchemy reads (its port is not a number), and quoted by its error.
    ("postgresql://knobsmith:Pw/s3cr@127.0.0.1:port/k", "postgresql://***@127.0.0.1:port/k"),
])
def test_a_database_password_never_reaches_a_message(folder, capsys, url, shown):
    """Nothing listens on port 1: the database's refusal is reported, with the URL but not its password."""
    assert cli.main(["report", "--storage", url, "--study", "s"]) == 1
    err = capsys.readouterr().err
    assert f"the study's database {shown} cannot be used: " in err
    assert "secret" not in err and "s3cr" not in err


def test_a_study_kept_before_its_space_was_is_joined_but_its_trials_outside_the_space_are_never_applied(
        folder, knob_workload, capsys):
    study = optuna.create_study(storage=studies.database(storage(folder)), study_name="old",
                                direction="maximize")
    study.set_user_attr(fleet.FLEET, {"metric": "score", "direction": "maximize", "relative": False})
    study.add_trial(optuna.trial.create_trial(
        params={"x": 3, "mode": "b"}, value=1000.0, user_attrs={"worker": "gone", "raw": 1000.0},
        distributions={"x": optuna.distributions.IntDistribution(0, 10),
                       "mode": optuna.distributions.CategoricalDistribution(["a", "b", "c"])}))
    knob_workload(folder, iterations=3, x={"scope": [20, 40]})
    assert tune(folder, "--storage", storage(folder), "--study", "old", "--worker", "new") == 0
    assert "x=3" not in (folder / "history").read_text().splitlines()
    assert "left applied: the backed-up values" in capsys.readouterr().out  # x of 20 or more scores below 51
    with open(folder / "report" / "trials.csv", newline="") as stream:
        kept = next(csv.DictReader(stream))
    assert kept["note"] == "outside the configuration's space: x=3 is not int in [20, 40] step 1"


def test_the_guardrails_travel_with_the_study_and_a_worker_with_other_bounds_is_refused(
        folder, knob_workload, capsys):
    knob_workload(folder, iterations=6, prelude="cat x > latency\n", evaluations=guarded({"max": 5}))
    assert tune(folder, "--storage", storage(folder), "--study", "guarded", "--worker", "w1") == 0
    with open(folder / "report" / "trials.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert [row["note"].startswith("out of bound: latency") for row in rows] == [int(row["x"]) > 5 for row in rows]
    # The study's own report, from any machine, reads them the same.
    assert cli.main(["report", "--storage", storage(folder), "--study", "guarded", "--report", "whole"]) == 0
    with open(folder / "whole" / "trials.csv", newline="") as stream:
        assert [(row["latency"], row["note"]) for row in csv.DictReader(stream)] == [
            (row["latency"], row["note"]) for row in rows]
    knob_workload(folder, iterations=6, prelude="cat x > latency\n", evaluations=guarded({"max": 7}))
    assert tune(folder, "--storage", storage(folder), "--study", "guarded", "--worker", "w2") == 1
    assert capsys.readouterr().err.splitlines()[-1] == (
        "knobsmith: the study guarded keeps the guardrails latency max 5; this worker's configuration gives "
        "latency max 7: every worker of a study keeps the same bounds, or --study NAME names another study")
