"""Runs the steps of `vexo_utils` over a whole study on Dask: the `vexo` command and its API.

The module is a library of steps; this package plans the work of a study
(which windows exist, which are done), hands each window to a Dask worker as a
task that calls the module's own functions, and gathers their printed lines
into one run log. It only calls the module and never adds to its namespace.
"""
import pkgutil

# The package's own compiled part (_outlines) may sit in another folder of the path, such as a build folder.
__path__ = pkgutil.extend_path(__path__, __name__)

from vexo_pipeline.evaluate.driver import evaluate_study
from vexo_pipeline.evaluate.export import export_study
from vexo_pipeline.extract.driver import ExtractSettings, extract_study
from vexo_pipeline.measure.driver import measure_study
from vexo_pipeline.review.driver import review_study
from vexo_pipeline.run.driver import RunSettings, run_study
from vexo_pipeline.track.driver import TrackSettings, track_study
from vexo_pipeline.run.unpack import unpack_study, unpacked_window

__all__ = ["ExtractSettings", "extract_study", "TrackSettings", "track_study", "review_study", "RunSettings",
           "run_study", "unpack_study", "unpacked_window", "measure_study", "export_study", "evaluate_study"]
