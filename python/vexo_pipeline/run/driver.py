"""Extraction and tracking in one pass: the study's annotation files in one store per recording.

`run_study` catalogues the recordings as `vexo extract` does, groups them into
chains as `vexo track` does (one camera's recordings of one date, in time
order) and runs each chain as one Dask task (run.tasks.run_chain): a window's
frames live in scratch space only while it is tracked, and its annotation files
go into its recording's store (store.py), so OUT holds two files per complete
recording instead of a folder per window. The stored files are byte for byte
those `vexo extract RECORDINGS OUT/frames` and `vexo track OUT/frames ...`
write. A rerun resumes every chain at its first window not in the store.
"""
import errno
import json
import logging
import os
import re
import shutil

from vexo_pipeline.engine import Task, dask_client
from vexo_pipeline.extract.driver import kept_line, plan_recordings
from vexo_pipeline.extract.tasks import first_crop_box
from vexo_pipeline.lock import output_lock
from vexo_pipeline.files import remove_spools, write_text_whole
from vexo_pipeline.run.tasks import RunChain, RunSettings, run_chain
from vexo_pipeline.store import RecordingStore, StoreError, check_settings, record_path
from vexo_pipeline.track.driver import SUMMARY_FILE, TrackingRun
from vexo_pipeline.track.plan import RECORDING_NAME

STUDY_RECORD = ".vexo-run.json"  # the settings of the study's stores
RUN_LOG = re.compile(r"vexo-run-\d{8}-\d{6}\.log")

__all__ = ["RunSettings", "run_study", "plan_run", "OutOfSpace"]


class OutOfSpace(Exception):
    """OUT's file system is full: the run stopped without its summary and log.

    `failures` are the track.ChainFailure the chains reported before it stopped
    (often windows that failed because the same disk was full).
    """

    def __init__(self, message, failures=()):
        super().__init__(message)
        self.failures = list(failures)

log = logging.getLogger(__name__)


def plan_run(settings):
    """(chains, the recording folders) of the study; refuses an OUT written with other settings."""
    folders, _ = plan_recordings(settings.extract)
    stored = _stored_study_settings(settings.out)
    if stored is not None:
        check_settings(stored, settings.stored(), settings.out)
    return chains_of(folders), folders


def _stored_study_settings(out):
    try:
        with open(os.path.join(out, STUDY_RECORD), encoding="utf-8") as file:
            return json.load(file)["settings"]
    except FileNotFoundError:
        return None
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise StoreError(f"cannot read {os.path.join(out, STUDY_RECORD)}: {error}") from None


def chains_of(folders):
    """One chain per camera and date, its recordings by the start time in their names; chains by date, camera."""
    by_key = {}
    for folder in folders:
        by_key.setdefault((folder.first.date, folder.camera), []).append(folder.first)
    chains = [RunChain(camera, date, tuple(sorted(group, key=_start_time))) for (date, camera), group in by_key.items()]
    return sorted(chains, key=lambda chain: (chain.date, _camera_order(chain.camera)))


def _start_time(recording):
    found = RECORDING_NAME.search(recording.video_name)
    return (found.group(3) + found.group(4) if found else "", recording.video_name)


def _camera_order(camera):
    return (0, int(camera), camera) if camera.isdigit() else (1, 0, camera)


def run_study(settings, model_factory, client=None, scheduler=None, workers=None, progress_stream=None,
              on_start=None):
    """Extracts and tracks every window of the study not yet stored; returns a track.TrackReport.

    `model_factory()` runs on the workers and returns a `vexo_pipeline.models.TrackingModels`.
    The run holds the lock of OUT (lock.output_lock): two runs appending to one store would mix their windows.
    """
    with output_lock(settings.out) as lock:
        chains, folders = plan_run(settings)
        remove_spools(settings.out, _is_run_file)
        with dask_client(client, scheduler, workers, on_start) as engine:
            log.info(kept_line(settings.extract, folders))
            study_run = None
            try:
                write_text_whole(os.path.join(settings.out, STUDY_RECORD),
                                 json.dumps({"settings": settings.stored()}))
                study_run = _StudyRun(engine, settings, folders, progress_stream, lock)
                return study_run.run(chains, model_factory)
            except OSError as error:
                if error.errno not in (errno.ENOSPC, errno.EDQUOT):
                    raise
                free = shutil.disk_usage(settings.out).free
                raise OutOfSpace(f"{settings.out} is out of space ({free} bytes free, {error.strerror}); free "
                                 f"some and run again: the stored windows are kept",
                                 study_run.report.failures if study_run is not None else ()) from None


def _is_run_file(name):
    """The run's summary and logs: the files whose spools a killed run leaves in OUT."""
    return name == SUMMARY_FILE or bool(RUN_LOG.fullmatch(name))


class _StudyRun(TrackingRun):
    """`vexo track`'s run of chains, with tasks that extract and store their windows."""
    command = "vexo-run"

    def __init__(self, client, settings, folders, progress_stream, lock):
        super().__init__(client, settings.track, settings.out, progress_stream)
        self.run_settings = settings
        self.lock = lock
        self.crops = self._crop_boxes(folders)

    def task(self, order, chain, model_factory):
        return Task(order, run_chain, (chain, self.run_settings, model_factory, self.crops.get(chain.camera),
                                       self.topic, self.lock), name="run-chain")

    def stored_windows(self, chain):
        """The labels of the windows the chain's recordings' stores hold."""
        return [f"{recording.date}/{recording.video_name}/{entry['window']}" for recording in chain.recordings
                if os.path.exists(record_path(self.run_settings.out, recording.date, recording.video_name))
                for entry in RecordingStore(self.run_settings.out, recording.date, recording.video_name).windows()]

    def _crop_boxes(self, folders):
        """camera -> the future of the crop box `vexo extract` finds for it in empty folders."""
        if not self.run_settings.extract.crop:
            return {}
        by_camera = {}
        for folder in folders:
            by_camera.setdefault(folder.camera, []).append(folder)
        return {camera: self.client.submit(first_crop_box, camera, camera_folders, self.run_settings.extract, True,
                                           pure=False, key=f"first_crop_box-{self.name}-{camera}")
                for camera, camera_folders in by_camera.items()}
