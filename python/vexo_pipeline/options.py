"""What every command's options share: the option types, the engine and model options, bad input, the end of a run.

A command refuses bad input with BadInput before it writes anything: the
command line shows it as one line and exits with status 2.
"""
import argparse
import errno
import os
import re
import shutil
import sys

from vexo_pipeline.engine import dashboard_link
from vexo_pipeline.models import check_detector_folder, check_sam2_checkpoint


NO_SPACE = (errno.ENOSPC, errno.EDQUOT)


class BadInput(Exception):
    """Input the command refuses before it writes anything."""


def no_space_line(error, folder):
    """What a command says when the file system of `folder`, which it writes to, is full (an OSError of NO_SPACE)."""
    where = _existing_folder(os.path.abspath(folder))
    return (f"the file system of {where} is full ({error.strerror}; {shutil.disk_usage(where).free:,} bytes free); "
            "free space there and rerun: the rerun goes on where this one stopped")


def _existing_folder(path):
    while not os.path.isdir(path):
        path = os.path.dirname(path)
    return path


def number(text):
    """An int for an integer literal, else a float: folder names show the value as the field holds it."""
    try:
        return int(text) if re.fullmatch(r"[+-]?\d+", text) else float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _checked(convert, holds, wording):
    def check(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not holds(value):
            raise argparse.ArgumentTypeError(f"must be {wording}, got {text}")
        return value
    return check


def positive(convert):
    return _checked(convert, lambda value: value > 0, "greater than 0")


def not_negative(convert):
    return _checked(convert, lambda value: value >= 0, "0 or more")


def time_of_day(text):
    match = re.fullmatch(r"(\d\d):(\d\d):(\d\d)", text)
    if not (match and int(match[1]) <= 23 and int(match[2]) <= 59 and int(match[3]) <= 59):
        raise argparse.ArgumentTypeError(f"not a time of day HH:MM:SS from 00:00:00 to 23:59:59: {text!r}")
    return text


def add_engine_options(command):
    engine = command.add_argument_group("engine")
    where = engine.add_mutually_exclusive_group()
    where.add_argument("--workers", type=positive(int), metavar="N",
                       help="worker processes of the local Dask cluster (default: one per core, "
                            f"{os.cpu_count()} here)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask scheduler at ADDRESS (e.g. tcp://10.0.0.5:8786) instead; its "
                            "workers must see the input and output folders at the same paths")


def dashboard_printer(arguments):
    def show(client):
        link = dashboard_link(client, local=arguments.scheduler is None)
        if link:
            print(f"Dask dashboard: {link}", file=sys.stderr)
    return show


def report_failures(command, failures, log_path):
    for failure in failures:
        print(f"vexo {command}: failed: {failure.what}: {failure.error}", file=sys.stderr)
    if failures:
        print(f"vexo {command}: {len(failures)} failed; the run log is {log_path}", file=sys.stderr)
    return 1 if failures else 0


def report_failures_unlogged(command, failures, shown=10):
    """The first `shown` failures and their count, for a run that stopped before it could write its log."""
    for failure in failures[:shown]:
        print(f"vexo {command}: failed: {failure.what}: {failure.error}", file=sys.stderr)
    if len(failures) > shown:
        print(f"vexo {command}: ... and {len(failures) - shown} more", file=sys.stderr)
    if failures:
        print(f"vexo {command}: {len(failures)} failed before the run stopped (it wrote no log)", file=sys.stderr)


def within(folder, parent):
    folder, parent = os.path.realpath(folder), os.path.realpath(parent)
    return os.path.commonpath([folder, parent]) == parent


def add_model_options(command, detector):
    models = command.add_argument_group("models (loaded from disk on every worker; nothing is downloaded)")
    if detector:
        models.add_argument("--detector", required=True, metavar="DIR",
                            help="Grounding DINO folder (processor and model, as save_pretrained writes them)")
    models.add_argument("--sam2-config", required=detector, metavar="CFG",
                        help='SAM2 configuration name, e.g. "configs/sam2.1/sam2.1_hiera_t.yaml"')
    models.add_argument("--sam2-checkpoint", required=detector, metavar="CKPT", help="SAM2 checkpoint file")
    models.add_argument("--sam2-override", action="append", default=[], metavar="KEY=VALUE",
                        help="extra SAM2 configuration override, may be repeated (e.g. ++model.image_size=512)")
    models.add_argument("--device", choices=["cuda", "cpu"],
                        help="where the models run (default: cuda when PyTorch sees one, else cpu)")


def check_sam2(config, checkpoint):
    import importlib.util

    spec = importlib.util.find_spec("sam2")
    if spec is None:
        raise BadInput("the sam2 package is not installed")
    package = spec.submodule_search_locations[0]
    if not os.path.isfile(os.path.join(package, config)):
        raise BadInput(f"no SAM2 configuration {config!r} in the sam2 package ({package})")
    _check_readable(checkpoint, "SAM2 checkpoint")
    try:
        check_sam2_checkpoint(checkpoint)
    except ValueError as error:
        raise BadInput(f"the SAM2 checkpoint {checkpoint} cannot be used: {error}") from None


def check_detector(folder):
    if not os.path.isfile(os.path.join(folder, "config.json")):
        raise BadInput(f"not a Grounding DINO folder (no config.json): {folder}")
    _check_readable(os.path.join(folder, "config.json"), "detector configuration")
    try:
        check_detector_folder(folder)
    except ValueError as error:
        raise BadInput(f"the detector folder {folder} cannot be used: {error}") from None


def _check_readable(path, what):
    try:
        with open(path, "rb") as file:
            file.read(1)
    except OSError as error:
        raise BadInput(f"cannot read the {what} {path}: {error.strerror}") from None
