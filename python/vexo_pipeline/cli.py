"""The `vexo` command: argument parsing, help, exit statuses, the progress bar and the run log.

Exit status 0: all done; 1: the run finished but some work failed (listed on
stderr and in the run log); 2: bad input (one line on stderr, nothing written);
130: interrupted by Ctrl-C, 143: stopped by SIGTERM (the run stops its workers
and writes its log; a rerun goes on where it stopped).
"""
import argparse
import contextlib
import importlib.metadata
import logging
import os
import signal
import sys
import threading
import tomllib

from vexo_pipeline.engine import EngineUnavailable
from vexo_pipeline.evaluate import command as evaluate_command
from vexo_pipeline.extract import command as extract_command
from vexo_pipeline.extract.driver import NothingToExtract
from vexo_pipeline.extract.plan import TimeStepTooShort
from vexo_pipeline.lock import OutputBusy, OutputUnwritable
from vexo_pipeline.measure import command as measure_command
from vexo_pipeline.options import NO_SPACE, BadInput, no_space_line
from vexo_pipeline.review import command as review_command
from vexo_pipeline.run import command as run_command
from vexo_pipeline.track import command as track_command
from vexo_pipeline.track.driver import NothingToTrack


DESCRIPTION = """\
Track the pigs of a whole study of pen-camera recordings, on Dask: vexo extract
cuts the recordings into cropped frames, one folder per time window; vexo track
follows every pig through those windows with the detector and SAM2 models;
vexo review writes static pages to check the tracking; vexo run extracts and
tracks in one pass, keeping each recording's annotation files in one archive,
and vexo unpack writes them out again; vexo measure writes a row per pig per
second and per hour as Parquet tables; vexo export writes tracked windows as
CVAT tasks, to be corrected into ground truth, and vexo evaluate scores the
tracking against it. Extract, track, review, run and measure run on a local
cluster (--workers N) or on a running Dask scheduler (--scheduler ADDRESS);
'vexo COMMAND --help' lists a command's options.
"""

EXIT_STATUSES = """\
exit status:
  0    all done
  1    the run finished, but some work failed: listed on stderr and in the run log;
       or a file system it writes to is full (one line on stderr)
  2    bad input: one line on stderr, nothing written
  130  interrupted by Ctrl-C: the run stops its workers and writes its log; a rerun
       goes on where it stopped
  143  stopped by SIGTERM, as by Ctrl-C
"""

UNPACK_EXIT_STATUSES = """\
exit status:
  0    all done
  1    a recording's store or a window did not read: listed on stderr, the others
       written; or DIR's file system is full
  2    bad input: one line on stderr, nothing written
  130  interrupted by Ctrl-C: the windows written so far stay whole; a rerun writes
       every window again
  143  stopped by SIGTERM, as by Ctrl-C
"""

SCORING_EXIT_STATUSES = """\
exit status:
  0    all done
  1    a file system it writes to is full: one line on stderr
  2    bad input: one line on stderr, nothing written
  130  interrupted by Ctrl-C
  143  stopped by SIGTERM, as by Ctrl-C
"""

EPILOGS = {"unpack": UNPACK_EXIT_STATUSES, "export": SCORING_EXIT_STATUSES, "evaluate": SCORING_EXIT_STATUSES}

COMMANDS = (extract_command, track_command, review_command, run_command, measure_command, evaluate_command)

BAD_INPUT = (NothingToExtract, NothingToTrack, EngineUnavailable, TimeStepTooShort, OutputBusy, OutputUnwritable)


class Terminated(KeyboardInterrupt):
    """SIGTERM: the run stops as on Ctrl-C."""


def main(argv=None):
    parser = _parser()
    arguments, unknown = parser.parse_known_args(argv)
    if unknown:
        arguments.parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    with _terminal(arguments.command), _sigterm_stops_the_run():
        try:
            return arguments.run(arguments)
        except (BadInput, *BAD_INPUT) as error:
            print(f"vexo {arguments.command}: error: {error}", file=sys.stderr)
            return 2
        except OSError as error:
            full = _full_file_system(error)
            if full is None:
                raise
            print(f"vexo {arguments.command}: error: {no_space_line(full, _written_folder(arguments, full))}",
                  file=sys.stderr)
            return 1
        except KeyboardInterrupt as stop:
            terminated = isinstance(stop, Terminated)
            print(f"vexo {arguments.command}: {'stopped by SIGTERM' if terminated else 'interrupted'}; "
                  "a rerun goes on where this run stopped", file=sys.stderr)
            return 143 if terminated else 130


def _written_folder(arguments, error):
    """The output folder the command names, else the file the full file system refused."""
    return getattr(arguments, arguments.writes_to, None) or error.filename or os.getcwd()


def _full_file_system(error):
    """The error of a full file system that `error` is, or was raised while handling; None when there is none."""
    while error is not None:
        if isinstance(error, OSError) and error.errno in NO_SPACE:
            return error
        error = error.__cause__ or error.__context__
    return None


@contextlib.contextmanager
def _terminal(command):
    """The package's own notes (such as the cluster's start-up) on stderr, as lines of this command."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"vexo {command}: %(message)s"))
    logger = logging.getLogger("vexo_pipeline")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


@contextlib.contextmanager
def _sigterm_stops_the_run():
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _raise_terminated(number, frame):
    raise Terminated


class _Parser(argparse.ArgumentParser):
    """Reports a wrong argument as every bad input is reported: one line, exit status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _parser():
    parser = _Parser(prog="vexo", description=DESCRIPTION, epilog=EXIT_STATUSES,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command_module in COMMANDS:
        command_module.add_commands(commands)
    for name, command in commands.choices.items():
        command.epilog = EPILOGS.get(name, EXIT_STATUSES)
        command.set_defaults(parser=command)
    return parser


def _version():
    """The installed distribution's version; in the checkout, its project file's."""
    try:
        return importlib.metadata.version("vexo_utils")
    except importlib.metadata.PackageNotFoundError:
        project = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "pyproject.toml")
        try:
            with open(project, "rb") as file:
                return tomllib.load(file)["project"]["version"]
        except (OSError, tomllib.TOMLDecodeError, KeyError):
            return "(version unknown: neither installed nor in its checkout)"


if __name__ == "__main__":
    sys.exit(main())
