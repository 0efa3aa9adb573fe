"""Segmenters for the subject tests, with logits known in advance.

red_disc reads the red plane: logit = 10 * (x - 0.0655), about +21.8 where
red is 255 and -21.8 where it is 0, so a white disc on black comes back as a
disc of 255 on 0 through the whole path (resampling, normalisation, model,
sigmoid). gradient gives the logits k * 20 / 1048576 - 10 for k = 0 ..,
whatever the photo, shaped [1024, 1024]. extremes alternates +1e30, -1e30 and 0.
The malformed ones: 512 x 512 values, and a NaN among them.
"""
import onnx_gen as g
from onnx import helper

np = g.np
SIDE = 1024
INPUT = g.port("x", "f32", [1, 3, SIDE, SIDE])


def red_disc():
    nodes = [g.const("starts", np.array([0], np.int64)), g.const("ends", np.array([1], np.int64)),
             g.const("axes", np.array([1], np.int64)),
             helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["red"]),
             g.const("offset", np.float32(0.0655)), g.const("gain", np.float32(10.0)),
             helper.make_node("Sub", ["red", "offset"], ["centred"]),
             helper.make_node("Mul", ["centred", "gain"], ["logits"])]
    return g.model(nodes, [INPUT], [g.port("logits", "f32", [1, 1, SIDE, SIDE])])


def gradient():
    k = np.arange(SIDE * SIDE, dtype=np.float32)
    return g.constant_outputs([INPUT], {"logits": (k * np.float32(20.0 / (SIDE * SIDE)) - np.float32(10.0))
                                        .astype(np.float32).reshape(SIDE, SIDE)})


def extremes():
    v = np.tile(np.array([1e30, -1e30, 0.0], np.float32), SIDE * SIDE // 3 + 1)[:SIDE * SIDE]
    return g.constant_outputs([INPUT], {"logits": v.reshape(1, 1, SIDE, SIDE)})


def with_nan():
    v = np.zeros(SIDE * SIDE, np.float32)
    v[777] = np.nan
    return g.constant_outputs([INPUT], {"logits": v.reshape(1, 1, SIDE, SIDE)})


MODELS = {
    "red_disc": red_disc,
    "gradient": gradient,
    "extremes": extremes,
    "small_output": lambda: g.shaped_outputs(INPUT, [("logits", "f32", [1, 1, 512, 512], 0.0)]),
    "nan": with_nan,
}

if __name__ == "__main__":
    g.main(MODELS)
