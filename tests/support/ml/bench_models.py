"""The model of bench/ml_bench: a real-sized image input, [1,3,640,640], through
two strided convolutions to three small outputs (as a detector's heads are
small beside its input)."""
import numpy as np
from onnx import helper, numpy_helper

import onnx_gen as g


def detector_sized():
    rng = np.random.default_rng(7)
    w1 = numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.1).astype(np.float32), "w1")
    w2 = numpy_helper.from_array((rng.standard_normal((16, 8, 3, 3)) * 0.1).astype(np.float32), "w2")
    wg = numpy_helper.from_array((rng.standard_normal((16, 4)) * 0.1).astype(np.float32), "wg")
    nodes = [
        helper.make_node("Conv", ["image", "w1"], ["c1"], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2"], ["c2"], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("GlobalAveragePool", ["r2"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["features"]),
        helper.make_node("ReduceMax", ["image"], ["peaks"], axes=[2, 3], keepdims=0),
        helper.make_node("Gemm", ["features", "wg"], ["scores"]),
    ]
    return g.model(nodes, [g.port("image", "f32", [1, 3, 640, 640])],
                   [g.port("features", "f32", [1, 16]), g.port("peaks", "f32", [1, 3]), g.port("scores", "f32", [1, 4])],
                   initializers=[w1, w2, wg])


MODELS = {"detector_sized": detector_sized}

if __name__ == "__main__":
    g.main(MODELS)
