"""A stand-in image predictor whose encoder describes its input, so different crops get different vectors."""
import types

import torch


class Encoder:
    """Feature map of the input: 4 x 4 average pools of each channel, their squares and a channel contrast."""

    def __init__(self, key="vision_features"):
        self.inputs = []
        self.key = key

    def __call__(self, tensor):
        self.inputs.append(tensor.clone())
        assert not torch.is_grad_enabled()
        pooled = torch.nn.functional.adaptive_avg_pool2d(tensor, 4)
        features = torch.cat([pooled, pooled ** 2, pooled[:, :1] - pooled[:, 1:2]], dim=1)
        return {self.key: features}


class Predictor:
    """Records set_image and encodes with Encoder."""

    def __init__(self, key="vision_features"):
        self.model = types.SimpleNamespace(image_encoder=Encoder(key))
        self.calls = []

    def set_image(self, array):
        self.calls.append(("set_image", array.copy()))

    @property
    def inputs(self):
        return self.model.image_encoder.inputs
