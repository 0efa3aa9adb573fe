"""The binding's own test models (tests/mlrt). A feature's file looks the same:
its layouts in MODELS, built from the helpers of onnx_gen."""
import math

import onnx_gen as g

MODELS = {
    # y = 2x + 1: a known output for a known input
    "scale": lambda: g.scale(2.0, shape=[1, 4], offset=1.0),
    # an open batch dimension
    "identity_open": lambda: g.identity("x", "f32", ["batch", 4]),
    "identity_u8": lambda: g.identity("pixels", "u8", [2, 3]),
    # three outputs of three types, and custom metadata
    "three_outputs": lambda: g.shaped_outputs(
        g.port("x", "f32", [1, 3]),
        [("scores", "f32", [1, 2], 0.5), ("ids", "i64", [3], 7), ("mask", "u8", [2, 2], 1)],
        metadata={"character": "a\nb\nc", "version": "3"}),
    "nan_output": lambda: g.shaped_outputs(g.port("x", "f32", [1, 3]), [("y", "f32", [1, 4], math.nan)]),
    "sequence_output": lambda: g.sequence_output(),
    "inf_output": lambda: g.shaped_outputs(g.port("x", "f32", [1, 3]), [("y", "f32", [2], math.inf)]),
    # long enough (about a second on one thread) to be cancelled while it runs
    "heavy": lambda: g.heavy(size=512, steps=60),
}

if __name__ == "__main__":
    g.main(MODELS)
