"""The caller's real detector and segmenter classes, small and randomly initialised.

No weights can be had here, so every model is built from a configuration and its
masks and boxes are noise; what these objects catch is what the real classes
accept and return (types, shapes, dtypes), which our stand-ins may get wrong.
The packages are imported on first use: they take seconds to load.
"""
import warnings

import torch

SAM2_CONFIG = "configs/sam2.1/sam2.1_hiera_t.yaml"
SAM2_IMAGE_SIZE = 256  # the model's own 1024-pixel input costs seconds per embedding on a CPU
VOCABULARY = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "pig", "."]
PIG_TOKEN = 1  # position of "pig" in the tokenised prompt "[CLS] pig . [SEP]"
DETECTOR_QUERIES = 8


def sam2_model(image_size=SAM2_IMAGE_SIZE, seed=0):
    from sam2.build_sam import build_sam2

    torch.manual_seed(seed)
    return build_sam2(SAM2_CONFIG, ckpt_path=None, device="cpu",
                      hydra_overrides_extra=[f"++model.image_size={image_size}"])


def sam2_image_predictor(image_size=SAM2_IMAGE_SIZE, seed=0):
    from sam2.sam2_image_predictor import SAM2ImagePredictor

    with warnings.catch_warnings():  # its input transforms still use the deprecated torch.jit.script
        warnings.filterwarnings("ignore", "`torch.jit.script` is deprecated", FutureWarning)
        predictor = SAM2ImagePredictor(sam2_model(image_size, seed))
    # The predictor assumes the backbone feature sizes of a 1024-pixel input.
    predictor._bb_feat_sizes = [(image_size // stride,) * 2 for stride in (4, 8, 16)]
    return predictor


def grounding_dino_processor(folder):
    """The real processor, with a tokenizer over a vocabulary that knows "pig" (written to `folder`)."""
    from transformers import BertTokenizer, GroundingDinoImageProcessor, GroundingDinoProcessor

    vocab = folder / "vocab.txt"
    vocab.write_text("\n".join(VOCABULARY) + "\n")
    # `vocab_file=` is silently ignored by this tokenizer: every word would become [UNK].
    tokenizer = BertTokenizer(vocab=str(vocab))
    images = GroundingDinoImageProcessor(size={"shortest_edge": 64, "longest_edge": 96})
    return GroundingDinoProcessor(image_processor=images, tokenizer=tokenizer)


def grounding_dino_model(seed=0):
    from transformers import BertConfig, GroundingDinoConfig, GroundingDinoForObjectDetection, SwinConfig

    backbone = SwinConfig(embed_dim=8, depths=[1, 1, 1, 1], num_heads=[1, 1, 1, 1], window_size=4,
                          out_indices=[2, 3, 4])
    text = BertConfig(vocab_size=len(VOCABULARY), hidden_size=32, num_hidden_layers=1, num_attention_heads=2,
                      intermediate_size=32)
    config = GroundingDinoConfig(backbone_config=backbone, text_config=text, d_model=32, num_queries=DETECTOR_QUERIES,
                                 encoder_layers=1, decoder_layers=2, encoder_ffn_dim=32, decoder_ffn_dim=32,
                                 encoder_attention_heads=2, decoder_attention_heads=2, encoder_n_points=1,
                                 decoder_n_points=1, max_text_len=16)
    torch.manual_seed(seed)
    return GroundingDinoForObjectDetection(config).eval()


class DesignedDetections:
    """The real detector whose output carries designed detections, so that the real
    post-processing turns them into boxes and labels.

    `frames` lists, per call in call order, the detections of that frame as
    (x_min, y_min, x_max, y_max, score, token) in pixels of a `size` (width, height)
    frame; `token` is the prompt position the label comes from (PIG_TOKEN for "pig").
    """

    def __init__(self, model, size, frames):
        self.model, self.size, self.frames = model, size, list(frames)
        self.calls = 0

    def __call__(self, **inputs):
        outputs = self.model(**inputs)
        detections = self.frames[self.calls]
        self.calls += 1
        width, height = self.size
        logits = torch.full_like(outputs.logits, -20.0)
        boxes = torch.full_like(outputs.pred_boxes, 0.5)
        for query, (x0, y0, x1, y1, score, token) in enumerate(detections):
            logits[0, query, token] = torch.logit(torch.tensor(score))
            boxes[0, query] = torch.tensor([(x0 + x1) / 2 / width, (y0 + y1) / 2 / height,
                                            (x1 - x0) / width, (y1 - y0) / height])
        outputs.logits, outputs.pred_boxes = logits, boxes
        return outputs
