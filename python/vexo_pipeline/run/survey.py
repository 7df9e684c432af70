"""The stores of a `vexo run` OUT as their readers (`vexo unpack`, `vexo review`) find them.

A reader goes through every recording of OUT, one record in memory at a time.
A recording whose store cannot be read (its record does not read or names a
window that is no window's folder name, its archive is gone, or an archive
has no record) is listed with why and what to do, and the others are read; a
store that a run has not finished is read for the windows it holds and
counted as incomplete.
"""
import os
from dataclasses import dataclass, field

from vexo_pipeline.lock import LOCK_FILE
from vexo_pipeline.store import RECORD_SUFFIX, WINDOW_NAME, RecordingStore, StoreError, archive_path, record_path
from vexo_pipeline.track.plan import window_start

ARCHIVE_SUFFIX = ".tar.gz"


@dataclass
class StoreSurvey:
    out: str
    failures: list = field(default_factory=list)    # (DATE/VIDEO, why its store cannot be read)
    incomplete: list = field(default_factory=list)  # DATE/VIDEO of the stores a run has not finished

    def stores(self, wanted=None):
        """Yields (date, video, store) of every recording whose store reads (of `wanted`, (date, video) pairs,
        when given), in sorted order; the others are listed in `failures`."""
        for date, video, has_record, has_archive in recordings_in(self.out):
            if wanted is not None and (date, video) not in wanted:
                continue
            try:
                store = _opened(self.out, date, video, has_record, has_archive)
            except StoreError as error:
                self.failures.append((f"{date}/{video}", str(error)))
                continue
            if not store.complete:
                self.incomplete.append(f"{date}/{video}")
            yield date, video, store

    def incomplete_note(self):
        """One line on the incomplete stores, or None when every store read is complete."""
        if not self.incomplete:
            return None
        count = len(self.incomplete)
        why = ("a run holds the lock of OUT: it may still be writing them" if os.path.exists(
            os.path.join(self.out, LOCK_FILE)) else "the run that wrote them was interrupted")
        return (f"{count} recording{'s are' if count > 1 else ' is'} incomplete (for example "
                f"{self.incomplete[0]}): {why}; their stored windows were read, and a rerun of vexo run "
                f"into OUT stores the rest")


def recordings_in(out):
    """(date, video, whether its record is there, whether its archive is there) of every recording of OUT."""
    for date in sorted(entry.name for entry in os.scandir(out) if entry.is_dir()):
        records, archives = set(), set()
        for name in os.listdir(os.path.join(out, date)):
            if name.startswith(".") and name.endswith(RECORD_SUFFIX):
                records.add(name[1:-len(RECORD_SUFFIX)])
            elif name.endswith(ARCHIVE_SUFFIX) and not name.startswith("."):
                archives.add(name[:-len(ARCHIVE_SUFFIX)])
        for video in sorted(records | archives):
            yield date, video, video in records, video in archives


MOVE_ASIDE = "move the record and its archive aside and rerun vexo run into OUT to store the recording again"


def _opened(out, date, video, has_record, has_archive):
    if not has_record:
        raise StoreError(f"the archive {archive_path(out, date, video)} has no store record "
                         f"({record_path(out, date, video)}), so its windows cannot be read: a run killed before "
                         f"it stored the recording's first window leaves it so; rerun vexo run into OUT, which "
                         f"stores the recording again, or move the archive aside")
    try:
        store = RecordingStore(out, date, video)
        entries = store.windows()
        names = [entry["window"] for entry in entries]
        offsets = [(entry["offset"], entry["length"]) for entry in entries]
    except StoreError as error:
        raise StoreError(f"{error}; {MOVE_ASIDE}") from None
    except (KeyError, TypeError, AttributeError) as error:
        raise StoreError(f"the store record {record_path(out, date, video)} is damaged "
                         f"({type(error).__name__}: {error}); {MOVE_ASIDE}") from None
    for name in names:
        if not (isinstance(name, str) and WINDOW_NAME.fullmatch(name) and window_start(name) is not None):
            raise StoreError(f"the store record {store.record_file} names a window {name!r} that is no window's "
                             f"folder name; {MOVE_ASIDE}")
    if not all(isinstance(number, int) and number >= 0 for pair in offsets for number in pair):
        raise StoreError(f"the store record {store.record_file} is damaged (a window's offset or length is no "
                         f"byte count); {MOVE_ASIDE}")
    if not has_archive:
        raise StoreError(f"the archive {archive_path(out, date, video)} is missing: the windows its record names "
                         f"cannot be read; put it back, or {MOVE_ASIDE}")
    return store
