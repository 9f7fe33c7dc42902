"""A fleet of workers sharing one study in a real PostgreSQL server of the test's own (and, for the
main case, in a MariaDB server through the MySQL driver).

Each worker tunes its own copy of a simulated workload (two knobs kept in files of its folder, a
benchmark with a known optimum), the way identical hosts would. Workers are `knobsmith tune`
processes run in parallel.
"""

import contextlib
import csv
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import yaml

from knobsmith.params import state

HERE = str(pathlib.Path(__file__).resolve().parent)
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import mariadb_server  # noqa: E402
from postgres_server import private_server, require_postgres  # noqa: E402
from test_tune import BENCH as SCORE  # noqa: E402

SCRIPT = str(pathlib.Path(sys.executable).parent / "knobsmith")

# The scores of the tuning loop's tests (the optimum is x=7, mode=b), each run taking a while.
BENCH = "sleep 0.2\n" + SCORE
# Every value set is also noted in history, so that a test sees what was applied, in order.
SET = """\
echo "$2" > "$1"
echo "$1=$2" >> history
"""


def workload(folder, *, x, mode, iterations, bench=BENCH, top=10):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "x").write_text(f"{x}\n")
    (folder / "mode").write_text(f"{mode}\n")
    (folder / "bench.sh").write_text(textwrap.dedent(bench))
    (folder / "set.sh").write_text(SET)
    knob = {"desc": "", "needrestart": "false", "type": "discrete"}
    config = {
        "iterations": iterations, "timeout": 0, "benchmark": "sh bench.sh", "startworkload": "", "stopworkload": "",
        "evaluations": [{"name": "score", "info": {"get": "cat score", "type": "positive", "target": None}}],
        "object": [
            {"name": "x", "info": {**knob, "get": "cat x", "set": "sh set.sh x $value", "dtype": "int",
                                   "scope": [0, top], "step": 1, "items": []}},
            {"name": "mode", "info": {**knob, "get": "cat mode", "set": "sh set.sh mode $value", "dtype": "string",
                                      "options": ["a", "b", "c"]}},
        ],
    }
    (folder / "tune.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
    return folder


def values(folder):
    return (folder / "x").read_text().strip(), (folder / "mode").read_text().strip()


@pytest.fixture(scope="module")
def postgres():
    require_postgres()
    with private_server() as url:
        yield url


@pytest.fixture(scope="module")
def mariadb(tmp_path_factory):
    with mariadb_server.private_server(tmp_path_factory.mktemp("mariadb")) as server:
        server.sql("CREATE DATABASE fleet")
        server.sql("CREATE USER 'fleet'@'127.0.0.1' IDENTIFIED BY 'secret'")
        server.sql("GRANT ALL ON fleet.* TO 'fleet'@'127.0.0.1'")
        yield f"mysql+pymysql://fleet:secret@127.0.0.1:{server.env['KNOBSMITH_MARIADB_PORT']}/fleet"


@pytest.fixture(params=["postgres", "mariadb"])
def database(request):
    return request.getfixturevalue(request.param)


@pytest.fixture
def environment(tmp_path):
    return dict(os.environ, XDG_STATE_HOME=str(tmp_path / "state"))


def worker(folder, url, study, name, environment, *extra):
    """A `knobsmith tune` worker started in the background; its output goes to files in its folder."""
    command = [SCRIPT, "tune", "tune.yaml", "--storage", url, "--study", study, "--worker", name,
               "--heartbeat", "1", "--report", "report", *extra]
    with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
        return subprocess.Popen(command, cwd=folder, env=environment, stdout=out, stderr=err)


@contextlib.contextmanager
def ended(processes):
    """The workers, each ended and reaped when the block ends, even when an assertion stopped it."""
    try:
        yield processes
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.wait()


def all_finished(processes, folders, timeout=240):
    """Waits for every worker (ending them all if one overruns), then asks each to have succeeded:
    (standard output, standard error) of each."""
    with ended(processes):
        deadline = time.monotonic() + timeout
        statuses = [process.wait(timeout=max(1.0, deadline - time.monotonic())) for process in processes]
    for status, folder in zip(statuses, folders):
        assert status == 0, (folder / "err").read_text() + (folder / "out").read_text()
    return [((folder / "out").read_text(), (folder / "err").read_text()) for folder in folders]


def finished(process, folder):
    return all_finished([process], [folder])[0]


def noted(path, process, folder):
    """Waits until the running worker's benchmark wrote to `path`."""
    deadline = time.monotonic() + 120
    while not (path.exists() and path.read_text().strip()):
        assert process.poll() is None and time.monotonic() < deadline, (folder / "err").read_text()
        time.sleep(0.1)


def study_report(url, study, folder, environment):
    done = subprocess.run([SCRIPT, "report", "--storage", url, "--study", study, "--report", str(folder)],
                          env=environment, capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    with open(folder / "trials.csv", newline="") as stream:
        rows = [row for row in csv.DictReader(stream) if row["state"] != "REPEAT"]
    return rows, yaml.safe_load((folder / "best.yaml").read_text()), done.stdout


def test_three_workers_share_the_budget_and_each_ends_with_the_studys_best(database, tmp_path, environment):
    budget = 12
    folders = [workload(tmp_path / f"w{index}", x=index, mode="a", iterations=budget) for index in range(3)]
    workers = [worker(folder, database, "shared", f"w{index}", environment) for index, folder in enumerate(folders)]
    outputs = all_finished(workers, folders)

    rows, best, printed = study_report(database, "shared", tmp_path / "study-report", environment)
    assert len(rows) == budget and {row["state"] for row in rows} == {"COMPLETE"}
    assert {row["worker"] for row in rows} == {"w0", "w1", "w2"}
    configurations = [(row["x"], row["mode"]) for row in rows]
    assert len(set(configurations)) == budget
    assert set(best["workers"]) == {"w0", "w1", "w2"}
    assert [best["workers"][name]["baseline"] for name in ("w0", "w1", "w2")] == [51.0, 64.0, 75.0]
    chosen = (str(best["values"]["x"]), best["values"]["mode"])
    assert best["best"] == max(float(row["score"]) for row in rows)
    for folder, (out, err) in zip(folders, outputs):
        assert values(folder) == chosen
        assert "stopped: the budget of 12 trials is spent (over all workers)" in out
        assert "left applied: the best values" in out
    assert "worker w0 on " in printed and (tmp_path / "study-report" / "metric.png").is_file()


def test_restore_puts_back_each_workers_own_originals(postgres, tmp_path, environment):
    starts = [(1, "a"), (4, "c"), (9, "b")]
    # The server trusts every connection: the passwords are only there to be kept out of sight.
    urls = [postgres, postgres.replace("knobsmith@", "knobsmith:Pw/Secret42@"), postgres + "?password=Pw/Secret42"]
    shown = [postgres, postgres.replace("knobsmith@", "knobsmith:***@"), postgres + "?password=***"]
    folders = [workload(tmp_path / f"w{index}", x=x, mode=mode, iterations=6) for index, (x, mode) in enumerate(starts)]
    workers = [worker(folder, url, "restoring", f"w{index}", environment, "--restore")
               for index, (folder, url) in enumerate(zip(folders, urls))]
    for folder, (x, mode), (out, err) in zip(folders, starts, all_finished(workers, folders)):
        assert "left applied: the backed-up values" in out
        assert values(folder) == (str(x), mode)
        assert "Secret42" not in out + err
    # Each worker's originals were kept apart under its name, so that restore finds its own.
    for index, (x, mode) in enumerate(starts):
        kept = tmp_path / "state" / "knobsmith" / state.key("tune", str(folders[index] / "tune.yaml"), f"w{index}")
        assert yaml.safe_load((kept / "originals.json").read_text())["values"] == {"x": str(x), "mode": mode}
        record = yaml.safe_load((kept / "fleet-restoring.json").read_text())
        assert (record["worker"], record["backup"], record["storage"]) == (f"w{index}", {"x": str(x), "mode": mode},
                                                                          shown[index])
    for url, url_shown in zip(urls[1:], shown[1:]):
        done = subprocess.run([SCRIPT, "report", "--storage", url, "--study", "nosuch"], env=environment,
                              capture_output=True, text=True, timeout=120, check=False)
        assert done.returncode == 1 and done.stderr == f"knobsmith: there is no study nosuch in {url_shown}\n"


# The first trial's benchmark (the second run; the first is the baseline) hangs until killed.
HANGING_BENCH = """\
runs=$(( $(cat runs 2>/dev/null || echo 0) + 1 ))
echo $runs > runs
if [ $runs -eq 2 ]; then echo $$ > hanging; sleep 120; fi
x=$(cat x)
mode=$(cat mode)
bonus=0
if [ "$mode" = b ]; then bonus=10; fi
echo $(( 100 - (x - 7) * (x - 7) + bonus )) > score
"""


def test_a_dead_workers_trial_is_failed_by_the_next_and_its_restart_restores_its_values(
        postgres, tmp_path, environment):
    dying = workload(tmp_path / "dying", x=2, mode="c", iterations=8, bench=HANGING_BENCH)
    other = workload(tmp_path / "other", x=2, mode="c", iterations=8)
    process = worker(dying, postgres, "deaths", "dying", environment)
    with ended([process]):
        noted(dying / "hanging", process, dying)
        process.send_signal(signal.SIGKILL)  # no chance to clean up: its trial's values stay applied
    with contextlib.suppress(ProcessLookupError):  # the benchmark is a group of its own, if it outlived its parent
        os.killpg(int((dying / "hanging").read_text()), signal.SIGKILL)
    applied = values(dying)

    out, err = finished(worker(other, postgres, "deaths", "other", environment), other)
    rows, _, _ = study_report(postgres, "deaths", tmp_path / "after-death", environment)
    dead = [row for row in rows if row["worker"] == "dying"]
    assert len(dead) == 1 and dead[0]["state"] == "FAIL" and dead[0]["note"] == "cut short"
    assert (dead[0]["x"], dead[0]["mode"]) == applied
    assert len([row for row in rows if row["state"] == "COMPLETE"]) == 8  # the dead trial did not count

    history_before = (dying / "history").read_text().splitlines()
    out, err = finished(worker(dying, postgres, "deaths", "dying", environment, "--restore"), dying)
    assert "worker dying rejoins the study deaths: its backed-up values are restored (read back)" in err
    # The first values set after the restart are the backup, before anything else.
    restored = (dying / "history").read_text().splitlines()[len(history_before):]
    assert restored[:2] == ["x=2", "mode=c"]
    assert values(dying) == ("2", "c")


def test_workers_that_run_out_of_configurations_measure_each_once_and_end_alike(postgres, tmp_path, environment):
    folders = [workload(tmp_path / f"w{index}", x=0, mode="a", iterations=20, top=2) for index in range(2)]
    workers = [worker(folder, postgres, "small", f"w{index}", environment) for index, folder in enumerate(folders)]
    outputs = all_finished(workers, folders)
    rows, best, _ = study_report(postgres, "small", tmp_path / "study-report", environment)
    assert sorted((row["x"], row["mode"]) for row in rows) == [(x, mode) for x in "012" for mode in "abc"]
    assert best["values"] == {"x": 2, "mode": "b"}
    for folder, (out, _) in zip(folders, outputs):
        assert "stopped: every configuration the sampler can still propose was measured" in out
        assert values(folder) == ("2", "b")


def test_a_configuration_failed_on_one_host_is_never_tried_again_and_a_broken_host_stops_alone(
        postgres, tmp_path, environment, knob_workload):
    # x=1 fails on every host; w1's host breaks at its third benchmark run, whatever the values.
    refused = 'sleep 0.2\nif [ "$(cat x)" = 1 ]; then echo refused; exit 1; fi\n'
    breaking = 'n=$(( $(cat runs 2>/dev/null || echo 0) + 1 ))\necho $n > runs\nif [ $n -ge 3 ]; then echo disk full; exit 1; fi\n'
    folders = [knob_workload(tmp_path / "w0", iterations=20, x={"scope": [0, 2]}, prelude=refused),
               knob_workload(tmp_path / "w1", iterations=20, x={"scope": [0, 2]}, prelude=breaking + refused)]
    workers = [worker(folder, postgres, "failing", f"w{index}", environment) for index, folder in enumerate(folders)]
    with ended(workers):
        statuses = [process.wait(timeout=240) for process in workers]
    assert statuses == [0, 1], [(folder / "err").read_text() for folder in folders]
    out, err = ((folders[1] / name).read_text() for name in ("out", "err"))
    assert "knobsmith: the run failed: the system, not the configuration, is broken: after trial" in err
    assert "(the benchmark ended with exit status 1: disk full)" in err
    assert "left applied: the backed-up values" in out and values(folders[1]) == ("0", "a")
    rows, _, _ = study_report(postgres, "failing", tmp_path / "study-report", environment)
    assert sorted((row["x"], row["mode"]) for row in rows) == [(x, mode) for x in "012" for mode in "abc"]
    for row in rows:
        if row["state"] == "FAIL":
            assert row["note"].endswith("refused" if row["worker"] == "w0" else ("refused", "disk full")), row
        else:
            assert row["x"] != "1"
    assert "stopped: every configuration the sampler can still propose was measured" in (folders[0] / "out").read_text()


def test_a_worker_whose_parameters_differ_from_the_studys_is_refused_at_join(postgres, tmp_path, environment,
                                                                                knob_workload):
    first = knob_workload(tmp_path / "w0", iterations=2)
    finished(worker(first, postgres, "spaces", "w0", environment), first)
    for name, settings, said in [
        ("w1", {"x": {"scope": [20, 40]}}, "x is int in [0, 10] step 1 in the study, int in [20, 40] step 1 here"),
        ("w2", {"mode": {"options": ["a", "b"]}}, "mode is one of a, b, c in the study, one of a, b here"),
        ("w3", {"x": {"type": "continuous", "dtype": "float"}}, "x is int in [0, 10] step 1 in the study, float in "
         "[0, 10] here"),
        ("w4", {"name": "renamed.yaml"}, "the study's parameter x is not in this configuration"),
    ]:
        folder = knob_workload(tmp_path / name, iterations=2, **settings)
        if settings.get("name"):  # x named y
            (folder / "tune.yaml").write_text((folder / "renamed.yaml").read_text().replace("name: x", "name: y"))
        process = worker(folder, postgres, "spaces", name, environment)
        with ended([process]):
            assert process.wait(timeout=120) == 1
        assert (folder / "err").read_text().splitlines()[-1] == (
            f"knobsmith: the study spaces searches other values than this worker's configuration: {said}; every "
            "worker of a study searches the same parameters, or --study NAME names another study")
        assert not (folder / "history").exists()


# The first trial's benchmark (the second run; the first is the baseline) notes its configuration
# and waits until the test has stopped the database, so that it ends during the outage.
OUTAGE_BENCH = """\
runs=$(( $(cat runs 2>/dev/null || echo 0) + 1 ))
echo $runs > runs
if [ $runs -eq 2 ]; then echo "$(cat x) $(cat mode)" > measured; while [ ! -f down ]; do sleep 0.1; done; fi
""" + BENCH


@pytest.mark.parametrize("reconnect, lasts", [(60, 4), (2, None), (300, "interrupted")],
                         ids=["ridden-out", "too-long", "interrupted"])
def test_a_database_outage_is_ridden_out_within_the_reconnect_time_and_ends_the_worker_past_it(
        postgres, tmp_path, environment, reconnect, lasts):
    folder = workload(tmp_path / "w", x=0, mode="a", iterations=3, bench=OUTAGE_BENCH)
    study = f"outage-{reconnect}"
    process = worker(folder, postgres, study, "w", environment, "--reconnect", str(reconnect))
    with ended([process]):
        noted(folder / "measured", process, folder)
        postgres.stop()
        try:
            if lasts == "interrupted":  # mid-benchmark: the trial cut short is not waited for either
                time.sleep(1)
                process.send_signal(signal.SIGINT)
            else:
                (folder / "down").touch()
            if isinstance(lasts, int):
                time.sleep(lasts)
                postgres.start()
            status = process.wait(timeout=60)
        finally:
            postgres.start()
    err = (folder / "err").read_text()
    assert "Traceback" not in err and "Exception" not in err
    if lasts == "interrupted":
        assert status == 130 and values(folder) == ("0", "a")
        assert "knobsmith: interrupted by SIGINT; the backed-up values are restored (read back)" in err
    elif lasts is None:
        assert status == 1 and values(folder) == ("0", "a")
        assert "knobsmith: stopped by an error; the backed-up values are restored (read back)" in err
        assert f"could not be reached for {reconnect} s (connection failed: " in err and "Connection refused" in err
    else:
        assert status == 0, err
        assert "the study's database is back after " in err
        rows, _, _ = study_report(postgres, study, tmp_path / "report", environment)
        assert [row["state"] for row in rows] == ["COMPLETE"] * 3
        assert " ".join(rows[0][name] for name in ("x", "mode")) == (folder / "measured").read_text().strip()
