"""The `vexo` command misused as a new user would: one line and status 2 with nothing written, one run per
output folder, a quiet Ctrl-C."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest

from recordings import write_recording
from study import tree, write_study
from track_models import SAM2_CONFIG, SAM2_OVERRIDES, save_tiny_models
from vexo_pipeline import ExtractSettings, engine, extract_study
from vexo_pipeline.cli import main
from vexo_pipeline.extract.plan import Recording, RecordingFolder
from vexo_pipeline.extract.tasks import extract_recording
from vexo_pipeline.lock import LOCK_FILE, OutputBusy, output_lock
from worker_kills import has_file

READ_ONLY = pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only folder")


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    return write_study(tmp_path_factory.mktemp("study") / "recordings")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return save_tiny_models(tmp_path_factory.mktemp("models"))


class _QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@pytest.fixture
def web_server(monkeypatch):
    """A web server on 127.0.0.1: it never answers Dask's handshake, so only the connect timeout ends the wait."""
    monkeypatch.setattr(engine, "CONNECT_TIMEOUT_SECONDS", 2)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _QuietHandler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    yield f"tcp://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


def run(argv):
    """The command's exit status, whether it returns it or argparse exits with it."""
    try:
        return main(argv)
    except SystemExit as exit:
        return exit.code


def assert_refused(command, argv, message, capsys, untouched, output):
    before = tree(untouched, ignore_top=())
    assert run([command, *argv]) == 2
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and errors[0].startswith(f"vexo {command}: error: ") and message in errors[0], errors
    assert tree(untouched, ignore_top=()) == before
    assert not os.path.exists(output)


@pytest.fixture
def places(tmp_path, recordings, web_server):
    """What the tables' {names} stand for, and the files their cases name, made before a case runs."""
    (tmp_path / "a-file").write_text("")
    (tmp_path / "read-only").mkdir(mode=0o555)
    (tmp_path / "empty-config").mkdir()
    (tmp_path / "empty-config" / "config.json").write_text("{}")
    (tmp_path / "random.pt").write_bytes(os.urandom(4096))
    named = {"tmp": tmp_path, "recordings": recordings, "web_server": web_server}
    return lambda text: text.format(**named)


@pytest.mark.parametrize("case, output, options, message", [
    ("a window shorter than a frame", "{tmp}/frames", ["--time-step", "1e-300"],
     "a time step of 1e-300 minutes is shorter than one frame of "),
    ("an hour past the day", "{tmp}/frames", ["--start", "25:00:00"],
     "argument --start: not a time of day HH:MM:SS from 00:00:00 to 23:59:59: '25:00:00'"),
    ("minutes past the hour", "{tmp}/frames", ["--end", "99:99:99"], "'99:99:99'"),
    ("a negative sample step", "{tmp}/frames", ["--sample-step", "-1"],
     "argument --sample-step: must be 0 or more, got -1"),
    ("an unknown option", "{tmp}/frames", ["--frames-per-window", "3"],
     "unrecognized arguments: --frames-per-window 3 (see vexo extract --help)"),
    ("OUTPUT inside RECORDINGS", "{recordings}/frames", [], "OUTPUT must not be RECORDINGS or inside it"),
    ("OUTPUT below a file", "{tmp}/a-file/out", [], "cannot write to the output folder"),
    ("OUTPUT under /proc", "/proc/vexo-frames", [], "cannot write to the output folder /proc/vexo-frames"),
    pytest.param("OUTPUT in a read-only folder", "{tmp}/read-only/frames", [], "cannot write to the output folder",
                 marks=READ_ONLY),
    ("a web server for a scheduler", "{tmp}/frames", ["--scheduler", "{web_server}"], "is not a Dask scheduler"),
    ("a transport this installation lacks", "{tmp}/frames", ["--scheduler", "ucx://127.0.0.1:9"],
     "cannot reach the Dask scheduler at ucx://127.0.0.1:9"),
])
def test_extract_refuses_with_one_line(recordings, tmp_path, capsys, places, case, output, options, message):
    output = places(output)
    argv = [str(recordings), output, "--sample-step", "1", *map(places, options)]
    assert_refused("extract", argv, message, capsys, tmp_path, output)


@pytest.mark.parametrize("case, annotations, options, message", [
    ("a negative stack area", "{tmp}/annotations", ["--stack-area", "-5"],
     "argument --stack-area: must be 0 or more, got -5"),
    ("a detector configuration without a model", "{tmp}/annotations", ["--detector", "{tmp}/empty-config"],
     "the detector folder {tmp}/empty-config cannot be used: Unrecognized model"),
    ("a checkpoint of random bytes", "{tmp}/annotations", ["--sam2-checkpoint", "{tmp}/random.pt"],
     "the SAM2 checkpoint {tmp}/random.pt cannot be used: it does not load as PyTorch weights"),
    ("ANNOTATIONS below a file", "{tmp}/a-file/out", [], "cannot write to the output folder"),
    ("ANNOTATIONS under /proc", "/proc/vexo-annotations", [], "cannot write to the output folder"),
])
def test_track_refuses_with_one_line(models, tmp_path, capsys, places, case, annotations, options, message):
    (tmp_path / "frames").mkdir()
    detector, checkpoint = models
    annotations = places(annotations)
    argv = [str(tmp_path / "frames"), annotations, "--detector", detector, "--sam2-config", SAM2_CONFIG,
            "--sam2-checkpoint", checkpoint, *map(places, options)]
    assert_refused("track", argv, places(message), capsys, tmp_path, annotations)


@pytest.mark.parametrize("case, out, options, message", [
    ("--out below a file", "{tmp}/a-file/out", [], "cannot write to the output folder"),
    ("--out under /proc", "/proc/vexo-review", [], "cannot write to the output folder /proc/vexo-review"),
    ("an unknown option", "{tmp}/review", ["--pages", "3"], "unrecognized arguments: --pages 3"),
])
def test_review_refuses_with_one_line(tmp_path, capsys, places, case, out, options, message):
    (tmp_path / "annotations").mkdir()
    out = places(out)
    assert_refused("review", [str(tmp_path / "annotations"), "--out", out, *options], message, capsys, tmp_path, out)


def test_a_second_run_is_refused_and_a_killed_runs_lock_is_taken_over(recordings, dask_client, tmp_path, capsys):
    output = tmp_path / "frames"
    holder = subprocess.Popen([sys.executable, "-c", "import sys, time\n"
                               "from vexo_pipeline.lock import output_lock\n"
                               "with output_lock(sys.argv[1]):\n"
                               "    print('locked', flush=True)\n"
                               "    time.sleep(600)\n", str(output)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        argv = ["extract", str(recordings), str(output), "--sample-step", "1", "--scheduler",
                dask_client.scheduler.address]
        assert main(argv) == 2
        errors = capsys.readouterr().err.splitlines()
        assert len(errors) == 1 and f"is in use by another run (process {holder.pid} on " in errors[0]
        assert os.listdir(output) == [LOCK_FILE]
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()

    assert main(argv) == 0
    assert not (output / LOCK_FILE).exists() and list(output.glob("vexo-extract-*.log"))


@pytest.mark.parametrize("host, taken_over", [(socket.gethostname(), True), ("another-host", False)])
def test_a_lock_whose_process_is_gone_is_taken_over_only_on_its_own_host(tmp_path, host, taken_over):
    gone = subprocess.Popen(["true"])
    gone.wait()  # its process id is unused here now; on another host it says nothing
    lock = tmp_path / LOCK_FILE
    lock.write_text(json.dumps({"host": host, "pid": gone.pid, "started": "2023-06-15 08:00:00", "id": "0"}))
    held = lock.read_text()
    if taken_over:
        with output_lock(tmp_path):
            assert lock.read_text() != held
    else:
        with pytest.raises(OutputBusy, match=f"process {gone.pid} on another-host"):
            with output_lock(tmp_path):
                pass
        assert lock.read_text() == held


def test_a_folder_listed_twice_is_extracted_once(recordings, dask_client, tmp_path):
    def extract(output, folders):
        return extract_study(ExtractSettings(str(recordings), str(tmp_path / output), folders=folders, sample_step=1,
                                             frame_skip=3, resize_dim=(0, 360)), client=dask_client)

    once, twice = extract("once", ("day1",)), extract("twice", ("day1", "day1"))
    assert tree(tmp_path / "twice") == tree(tmp_path / "once")
    assert (twice.extracted, twice.frames, twice.failures) == (once.extracted, once.frames, [])
    assert twice.skipped == once.extracted  # the second listing finds its windows made, as the sequential run does


def test_a_worker_refuses_a_window_shorter_than_a_frame_of_its_recording(tmp_path):
    # a step that fits the driver's first recording at 5 frames per second is shorter than a frame at 2
    path = write_recording(tmp_path / "Camera7_1_20230615083000.mp4", 6, fps=2)
    settings = ExtractSettings(str(tmp_path), str(tmp_path / "frames"), time_step=0.005, crop=False)
    folder = RecordingFolder((Recording(0, "7", "20230615", "Camera7_1_20230615083000", path),))
    done = extract_recording(folder, settings)
    assert [what for what, _ in done.failures] == [path]
    assert "a time step of 0.005 minutes is shorter than one frame of" in done.failures[0][1]
    assert done.extracted == 0 and not (tmp_path / "frames").exists()


def test_help_and_version(capsys):
    for argv in (["--help"], ["--version"]):
        with pytest.raises(SystemExit) as exit:
            main(argv)
        assert exit.value.code == 0
    shown = capsys.readouterr().out
    assert "Track the pigs of a whole study" in shown and "argument parsing" not in shown
    for status in ("0 ", "1 ", "2 ", "130 "):
        assert f"\n  {status}" in shown
    assert re.fullmatch(r"vexo \d+\.\d+\.\d+", shown.rstrip().splitlines()[-1])


def group_members(group):
    """The processes of a process group that are still running (a zombie awaits only its parent's wait)."""
    members = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):  # it ended meanwhile
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()


def interrupted(arguments, started, not_started):
    """(process, stdout, stderr) of `vexo ARGUMENTS`, sent SIGINT once `started()` holds.

    The command runs as scripts/vexo starts it once the build is done (its own set-up may print), in a process
    group of its own as a terminal's foreground job, with SIGINT at its default (a test run in the background
    inherits it ignored).
    """
    process = subprocess.Popen(
        [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                               "os.execv(sys.executable, [sys.executable, '-m', 'vexo_pipeline.cli', *sys.argv[1:]])",
         *arguments],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)
    try:
        assert wait_for(lambda: process.poll() is not None or started(), 600) and process.poll() is None, not_started
        os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=300)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process, out, err


def test_ctrl_c_stops_a_local_cluster_run_quietly(tmp_path):
    study = write_study(tmp_path / "recordings", length=8)
    output = tmp_path / "frames"
    process, out, err = interrupted(
        ["extract", str(study), str(output), "--sample-step", "1", "--time-step", "0.05", "--workers", "2"],
        lambda: has_file(output, lambda name: name.endswith(".jpg")), "the run ended before it wrote a frame")
    assert process.returncode == 130
    assert err.splitlines() == ["vexo extract: starting 2 local Dask workers...",
                                "vexo extract: the catalogue lists 3 recordings; the filters (time of day 06:00:00 to "
                                "17:00:00, sample step 1, top N -1, camera any) keep 3",
                                "vexo extract: interrupted; a rerun goes on where this run stopped"]
    assert wait_for(lambda: not group_members(process.pid), 60), "processes of the run are left"
    (log,) = output.glob("vexo-extract-*.log")
    assert "# interrupted: " in log.read_text()
    assert not (output / LOCK_FILE).exists()


def test_run_into_a_full_out_shows_the_chains_failures_and_one_line(recordings, models, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=4k tmpfs "$0"', str(out)],
                           capture_output=True) if shutil.which("unshare") else None
    if probe is None or probe.returncode:
        pytest.skip("no user namespace here to mount a small file system in")
    # Room for the lock and the study's record, not for a window's files: the chains fail, then the run stops.
    script = 'mount -t tmpfs -o size=8k tmpfs "$0" && exec "$@"'
    command = [sys.executable, "-m", "vexo_pipeline.cli", "run", str(recordings), str(out), "--sample-step", "1",
               "--time-step", "0.05", "--frame-skip", "3", "--frame-height", "360", "--pigs", "2", "--seed-step", "1",
               "--detector", models[0], "--sam2-config", SAM2_CONFIG, "--sam2-checkpoint", models[1],
               *[f"--sam2-override={o}" for o in SAM2_OVERRIDES], "--device", "cpu", "--workers", "1"]
    done = subprocess.run(["unshare", "-rm", "sh", "-c", script, str(out), *command], capture_output=True,
                          text=True, timeout=600)
    errors = [line for line in done.stderr.splitlines() if not line.startswith("vexo run: starting ")][1:]
    assert done.returncode == 1, done.stderr
    assert errors[-1].startswith(f"vexo run: {out} is out of space (") and done.stdout == ""
    failed = [line for line in errors if line.startswith("vexo run: failed: ")]
    assert failed and all("No space left on device" in line for line in failed), done.stderr
    assert errors[-2] == f"vexo run: {len(failed)} failed before the run stopped (it wrote no log)"


def test_ctrl_c_stops_a_run_with_models_quietly(recordings, models, tmp_path):
    """The workers have loaded real models (whose loader draws progress bars) when the Ctrl-C comes."""
    out = tmp_path / "out"
    process, _, err = interrupted(
        ["run", str(recordings), str(out), "--sample-step", "1", "--time-step", "0.05", "--frame-skip", "3",
         "--frame-height", "360", "--pigs", "2", "--seed-step", "1", "--detector", models[0],
         "--sam2-config", SAM2_CONFIG, "--sam2-checkpoint", models[1],
         *[f"--sam2-override={o}" for o in SAM2_OVERRIDES], "--device", "cpu", "--workers", "2"],
        lambda: has_file(out, lambda name: name.endswith(".tar.gz")), "the run ended before it stored a window")
    assert process.returncode == 130, err
    assert "leaked" not in err
    assert err.splitlines()[-1] == "vexo run: interrupted; a rerun goes on where this run stopped", err
    assert wait_for(lambda: not group_members(process.pid), 60), "processes of the run are left"
