"""The face models' test layouts (tests/faces): a detector whose nine outputs
are known constants, its malformed variants, and embedders that echo their
input or give too few values."""
import math

import numpy as np
import onnx
from onnx import helper

import onnx_gen as g

STRIDES = (8, 16, 32)


def anchors(stride):
    n = 640 // stride
    return 2 * n * n


def detector_outputs(score_fill=0.0):
    """Scores, boxes and key points for strides 8/16/32 with two faces: stride 8
    anchor 161 (centre (0, 8)) and stride 32 anchor 129 (cell (4, 3))."""
    scores = [np.full((anchors(s), 1), score_fill, np.float32) for s in STRIDES]
    boxes = [np.zeros((anchors(s), 4), np.float32) for s in STRIDES]
    kps = [np.zeros((anchors(s), 10), np.float32) for s in STRIDES]
    scores[0][161] = 0.9
    boxes[0][161] = [1, 1, 2, 3]
    kps[0][161] = [0.5, 0.5, 1, 1, 1.5, 1.5, 0, 2, 2, 2]
    scores[2][129] = 0.7
    boxes[2][129] = [0.5, 0.25, 0.5, 0.75]
    outs = {}
    for i, s in enumerate(STRIDES):
        outs[f"score_{s}"] = scores[i]
    for i, s in enumerate(STRIDES):
        outs[f"bbox_{s}"] = boxes[i]
    for i, s in enumerate(STRIDES):
        outs[f"kps_{s}"] = kps[i]
    return outs


def detector(outputs):
    return g.constant_outputs([g.port("input.1", "f32", [1, 3, 640, 640])], outputs)


def without(outputs, name):
    return {k: v for k, v in outputs.items() if k != name}


def resized(outputs, name, count):
    out = dict(outputs)
    out[name] = np.zeros((count, out[name].shape[1]), np.float32)
    return out


def renamed_empty(m):
    """The model with its fifth output's name emptied (the checker would refuse it)."""
    m.graph.output[4].name = ""
    m.graph.node[4].output[0] = ""
    return m.SerializeToString()


def echo_embedder(values):
    """The first `values` numbers of the flattened input, as [1, values]."""
    nodes = [
        g.const("shape", np.array([1, 3 * 112 * 112], np.int64)),
        helper.make_node("Reshape", ["input.1", "shape"], ["flat"]),
        g.const("starts", np.array([0], np.int64)),
        g.const("ends", np.array([values], np.int64)),
        g.const("axes", np.array([1], np.int64)),
        helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["embedding"]),
    ]
    return g.model(nodes, [g.port("input.1", "f32", [1, 3, 112, 112])], [g.port("embedding", "f32", [1, values])])


MODELS = {
    "detector": lambda: detector(detector_outputs()),
    "detector_8_outputs": lambda: detector(without(detector_outputs(), "kps_32")),
    "detector_short_scores": lambda: detector(resized(detector_outputs(), "score_8", 12799)),
    "detector_empty_name": lambda: renamed_empty(detector(detector_outputs())),
    "detector_nan_scores": lambda: detector(detector_outputs(math.nan)),
    "embedder_echo": lambda: echo_embedder(1024),
    "embedder_short": lambda: echo_embedder(511),
}

if __name__ == "__main__":
    g.main(MODELS)
