"""The caller's models on a worker: built once per worker process, kept for every task it runs.

A model factory is any picklable callable that returns the models on the
worker; `worker_models(factory)` calls it once per process and returns the
same objects to every later task that asks with an equal factory. The
command's own factories load the models from disk (nothing is downloaded).
"""
import threading
import warnings
import zipfile
from dataclasses import dataclass

import cloudpickle

_built = {}
_lock = threading.Lock()


def worker_models(factory):
    """factory() on this process's first call with an equal factory; the same objects afterwards."""
    try:
        key = cloudpickle.dumps(factory)  # equal for every copy a task unpickles
    except Exception:  # a factory that cannot travel is used in this process only: itself is the key
        key = factory
    with _lock:
        if key not in _built:
            _built[key] = factory()
        return _built[key]


@dataclass(frozen=True)
class TrackingModels:
    """What a tracking chain uses: the detector's processor and model, SAM2's image and video predictors."""
    processor: object
    detector: object
    image_predictor: object
    video_predictor: object
    device: str


def default_device():
    import torch

    return "cuda" if torch.cuda.is_available() else "cpu"


def check_detector_folder(folder):
    """Raises ValueError unless transformers reads the model configuration in `folder`, from disk only."""
    from transformers import AutoConfig

    try:
        AutoConfig.from_pretrained(folder, local_files_only=True)
    except Exception as error:  # OSError, ValueError, KeyError...: whatever transformers finds wrong with it
        raise ValueError(" ".join(str(error).split()) or type(error).__name__) from None


def check_sam2_checkpoint(path):
    """Raises ValueError unless `path` loads as a SAM2 checkpoint does: tensors only, with a "model" state dict.

    A checkpoint in PyTorch's zip format is memory-mapped, so its tensors are
    not read; one in the legacy format is read whole.
    """
    import torch

    try:
        state = torch.load(path, map_location="cpu", mmap=zipfile.is_zipfile(path), weights_only=True)
    except Exception as error:  # torch raises whatever its unpickler met
        raise ValueError(f"it does not load as PyTorch weights ({type(error).__name__})") from None
    if not (isinstance(state, dict) and isinstance(state.get("model"), dict)):
        raise ValueError('it holds no "model" state dict')


def load_detector(folder, device):
    """Grounding DINO's processor and model from a folder written by `save_pretrained`."""
    from transformers import AutoModelForZeroShotObjectDetection, AutoProcessor

    processor = AutoProcessor.from_pretrained(folder, local_files_only=True)
    model = AutoModelForZeroShotObjectDetection.from_pretrained(folder, local_files_only=True)
    return processor, model.to(device).eval()


def load_sam2_image_predictor(config, checkpoint, overrides, device):
    with warnings.catch_warnings():  # the package still uses the deprecated torch.jit.script
        warnings.simplefilter("ignore", FutureWarning)
        from sam2.build_sam import build_sam2
        from sam2.sam2_image_predictor import SAM2ImagePredictor

        predictor = SAM2ImagePredictor(build_sam2(config, checkpoint, device=device,
                                                  hydra_overrides_extra=list(overrides)))
    # The predictor's feature sizes assume the usual 1024-pixel input; follow the model's own size.
    size = predictor.model.image_size
    predictor._bb_feat_sizes = [(size // stride,) * 2 for stride in (4, 8, 16)]
    return predictor


def load_sam2_video_predictor(config, checkpoint, overrides, device):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        from sam2.build_sam import build_sam2_video_predictor

        return build_sam2_video_predictor(config, checkpoint, device=device, hydra_overrides_extra=list(overrides))


@dataclass(frozen=True)
class Sam2ImageFromDisk:
    """Factory of SAM2's image predictor from a configuration name and a checkpoint."""
    config: str
    checkpoint: str
    overrides: tuple = ()
    device: str = None

    def __call__(self):
        return load_sam2_image_predictor(self.config, self.checkpoint, self.overrides,
                                         self.device or default_device())


@dataclass(frozen=True)
class TrackingModelsFromDisk:
    """Factory of the tracking models: Grounding DINO from a folder, SAM2 from a configuration and checkpoint."""
    detector: str
    sam2_config: str
    sam2_checkpoint: str
    sam2_overrides: tuple = ()
    device: str = None

    def __call__(self):
        device = self.device or default_device()
        processor, detector = load_detector(self.detector, device)
        image = load_sam2_image_predictor(self.sam2_config, self.sam2_checkpoint, self.sam2_overrides, device)
        video = load_sam2_video_predictor(self.sam2_config, self.sam2_checkpoint, self.sam2_overrides, device)
        return TrackingModels(processor, detector, image, video, device)
