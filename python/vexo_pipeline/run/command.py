"""The options of `vexo run` and `vexo unpack`, and how the command line calls run_study and unpack_study.

`vexo run` takes the extraction's and the tracking's options as `vexo extract`
and `vexo track` define them.
"""
import argparse
import os
import sys

from vexo_pipeline.extract import command as extract_command
from vexo_pipeline.options import (BadInput, add_engine_options, dashboard_printer, report_failures,
                                   report_failures_unlogged, within)
from vexo_pipeline.run.driver import OutOfSpace, RunSettings, run_study
from vexo_pipeline.run.unpack import UnknownWindow, has_recordings, unpack_study
from vexo_pipeline.store import StoreError
from vexo_pipeline.track import command as track_command


RUN_HELP = """\
Extract and track a study in one pass, keeping each recording's annotation files in one archive, on Dask.

Each chain (one camera's windows of one date, in time order) is one task: a
window's frames are written into scratch space on the worker (--scratch), the
window is seeded, propagated, cleaned and written as vexo track does it, its
annotation files are appended to its recording's archive OUT/<date>/<video>.tar.gz
(a tar.gz any tar reads; its index is OUT/<date>/.<video>.vexo-store.json), and
its frames are removed (--keep-frames keeps them in OUT/frames, as vexo extract
lays them out). The stored files are byte for byte those vexo extract into
OUT/frames and vexo track write. A rerun resumes every chain at its first
window not stored; an OUT written with other settings is refused. The run
summary is OUT/vexo-track-summary.csv, the printed lines go to
OUT/vexo-run-<time>.log. vexo unpack writes the files out as vexo track does.
"""


def _add_run(commands):
    command = commands.add_parser("run", help="extract and track in one pass into one archive per recording",
                                  description=RUN_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("recordings", metavar="RECORDINGS", help="folder whose subfolders hold the recordings "
                         "(Camera<n>_<n>_<YYYYMMDDhhmmss>.mp4)")
    command.add_argument("out", metavar="OUT", help="folder the archives, the summary and the log are written under")
    command.add_argument("--scratch", metavar="DIR", help="where each worker writes a window's frames while it "
                         "tracks it (default: the worker's temporary folder)")
    command.add_argument("--keep-frames", action="store_true", help="keep the frames in OUT/frames, laid out as "
                         "vexo extract writes them")
    command.add_argument("--measure", action="store_true", help="measure each chain into OUT/measures while its "
                         "frames are at hand: the tables vexo measure --motion gives of OUT, byte for byte")
    for add in (extract_command.add_commands, track_command.add_commands):
        _borrow_options(command, add)
    add_engine_options(command)
    command.set_defaults(run=run_run, writes_to="out")


def _borrow_options(command, add):
    """Gives `command` the options, in their groups, that the builder `add` gives its own subcommand.

    The engine options and help are left out (added once), and so is the
    tracking's --side: it follows the extraction's.
    """
    holder = argparse.ArgumentParser().add_subparsers()
    add(holder)
    (built,) = holder.choices.values()
    taken = {option for action in command._actions for option in action.option_strings}
    for group in built._action_groups:
        actions = [action for action in group._group_actions
                   if action.option_strings and not taken & set(action.option_strings)
                   and not {"--workers", "--scheduler"} & set(action.option_strings)]
        if actions:
            target = command.add_argument_group(group.title)
            for action in actions:
                target._add_action(action)
                taken.update(action.option_strings)


def run_settings(arguments):
    out = os.path.abspath(arguments.out)
    if os.path.exists(out) and not os.path.isdir(out):
        raise BadInput(f"OUT exists and is not a folder: {arguments.out}")
    if arguments.scratch is not None and os.path.exists(arguments.scratch) and not os.path.isdir(arguments.scratch):
        raise BadInput(f"--scratch exists and is not a folder: {arguments.scratch}")
    recordings = os.path.abspath(arguments.recordings)
    if os.path.isdir(recordings) and within(out, recordings):
        raise BadInput(f"OUT must not be RECORDINGS or inside it (a rerun would catalogue the frames kept in OUT as "
                       f"recordings): {arguments.out}")
    arguments.output = os.path.join(out, "frames")
    extract = extract_command.extract_settings(arguments)
    track = track_command.tracking_settings(arguments, extract.output, out, "left" if extract.left_crop else "right")
    scratch = os.path.abspath(arguments.scratch) if arguments.scratch else None
    return RunSettings(extract, track, scratch, arguments.keep_frames, arguments.measure)


def run_run(arguments):
    settings = run_settings(arguments)
    factory = track_command.tracking_models(arguments)
    try:
        report = run_study(settings, factory, scheduler=arguments.scheduler, workers=arguments.workers,
                           on_start=dashboard_printer(arguments))
    except StoreError as error:
        raise BadInput(str(error)) from None
    except OutOfSpace as error:
        report_failures_unlogged("run", error.failures)
        print(f"vexo run: {error}", file=sys.stderr)
        return 1
    print(f"{report.tracked} windows extracted and tracked ({report.propagated} frames propagated); "
          f"summary: {report.summary_path}; log: {report.log_path}")
    return report_failures("run", report.failures, report.log_path)


UNPACK_HELP = """\
Write the annotation files vexo run stored in OUT as vexo track lays them out: DIR/<date>/<video>/<window>/.

The files are byte for byte those stored, for every complete window or the
windows named with --window, and DIR/vexo-track-summary.csv gets the run
summary's rows of those windows. --frames also extracts each window's frames
again from its recording into <window>/<side>_cropped_frames, as vexo extract
lays them out, and the files then name the frames there (instead of
OUT/frames): DIR is a study of its own, which vexo review and the module's
loader read. A window written earlier is replaced. A recording whose store
does not read (a damaged or missing record or archive) and a window whose files
do not read are listed on stderr, the others are written, and the exit status
is 1; the recordings a run has not finished are counted on stderr and their
stored windows written. Nothing runs on Dask and no log is written.
"""


def _add_unpack(commands):
    command = commands.add_parser("unpack", help="write the stored annotation files out as vexo track does",
                                  description=UNPACK_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("out", metavar="OUT", help="the folder vexo run wrote")
    command.add_argument("dir", metavar="DIR", help="folder the windows are written under")
    command.add_argument("--window", action="append", metavar="DATE/VIDEO/WINDOW",
                         help="unpack only this window, e.g. 20230615/Camera7_1_20230615083000/0min_to_0.1min; "
                              "may be repeated (default: every window)")
    command.add_argument("--frames", action="store_true", help="also extract each window's frames again")
    command.set_defaults(run=run_unpack, writes_to="dir")


def run_unpack(arguments):
    out, dest = os.path.abspath(arguments.out), os.path.abspath(arguments.dir)
    if not has_recordings(out):
        raise BadInput(f"OUT holds no store of vexo run: {arguments.out}")
    if os.path.exists(dest) and not os.path.isdir(dest):
        raise BadInput(f"DIR exists and is not a folder: {arguments.dir}")
    try:
        report = unpack_study(out, dest, arguments.window, arguments.frames)
    except UnknownWindow as error:
        raise BadInput(str(error)) from None
    frames = f", {report.frames} frames" if arguments.frames else ""
    print(f"{report.windows} windows unpacked ({report.files} files{frames}) into {dest}")
    if report.incomplete_note:
        print(f"vexo unpack: {report.incomplete_note}", file=sys.stderr)
    for what, error in report.failures:
        print(f"vexo unpack: failed: {what}: {error}", file=sys.stderr)
    return 1 if report.failures else 0


def add_commands(commands):
    _add_run(commands)
    _add_unpack(commands)
