"""Scene encoders for the tagging tests, and label vectors that go with them.

The good encoder takes the mean of each input plane and writes it to three
axes of its 512 outputs: red's mean to axis 0, green's to axis 1, blue's to
axis 54. The label vectors (labels.bin) are the unit axes e0 .. e212 of the
vocabulary's 213 rows, with the SHA-256 of tag/data/vocabulary.tsv, so row 0
(dog) answers red, row 1 (cat) green and row 54 (beach) blue, and every other
label scores a cosine of 0.
"""
import hashlib
import pathlib
import struct
import sys

import onnx_gen as g
from onnx import helper, numpy_helper

np = g.np
VOCABULARY = pathlib.Path(__file__).resolve().parents[3] / "tag" / "data" / "vocabulary.tsv"
AXES = {"red": 0, "green": 1, "blue": 54}


def plane_means(input_shape=(1, 3, 224, 224), out_len=512):
    w = np.zeros((3, out_len), np.float32)
    for channel, axis in enumerate(AXES.values()):
        if axis < out_len:
            w[channel, axis] = 1.0
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[2, 3], keepdims=0),
             helper.make_node("MatMul", ["m", "w"], ["y"])]
    return g.model(nodes, [g.port("x", "f32", list(input_shape))], [g.port("y", "f32", [1, out_len])],
                   initializers=[numpy_helper.from_array(w, "w")])


def not_finite():
    return g.shaped_outputs(g.port("x", "f32", [1, 3, 224, 224]), [("y", "f32", [1, 512], float("nan"))])


def heavy(channels=48, layers=3):
    """About the real encoder's cost at its input size: 3x3 convolutions over
    224 x 224 (a layer of c to c channels is 2 x 224^2 x 9 x c^2 FLOPs: 3 to 48,
    then twice 48 to 48 come to ~4.3 GFLOPs), then the plane means through the
    same axes as the good encoder."""
    rng = np.random.default_rng(7)
    nodes, inits = [], []
    prev, c_in = "x", 3
    for i in range(layers):
        wname = f"k{i}"
        k = (rng.standard_normal((channels, c_in, 3, 3)) * (1.0 / (3 * np.sqrt(c_in)))).astype(np.float32)
        inits.append(numpy_helper.from_array(k, wname))
        out = f"c{i}"
        nodes.append(helper.make_node("Conv", [prev, wname], [out], pads=[1, 1, 1, 1]))
        prev, c_in = out, channels
    nodes.append(helper.make_node("ReduceMean", [prev], ["m"], axes=[2, 3], keepdims=0))
    w = np.zeros((channels, 512), np.float32)
    w[0, 0] = w[1, 1] = w[2, 54] = 1.0
    inits.append(numpy_helper.from_array(w, "w"))
    nodes.append(helper.make_node("MatMul", ["m", "w"], ["y"]))
    return g.model(nodes, [g.port("x", "f32", [1, 3, 224, 224])], [g.port("y", "f32", [1, 512])], initializers=inits)


def label_vectors(vocabulary_bytes, dim=512):
    rows = sum(1 for line in vocabulary_bytes.decode("utf-8").split("\n")
               if line.strip() and not line.startswith("#")) - 1  # the header
    head = b"LTLE" + struct.pack("<III", 1, dim, rows) + hashlib.sha256(vocabulary_bytes).digest()
    v = np.zeros((rows, dim), np.float32)
    for r in range(rows):
        v[r, r % dim] = 1.0
    return head + v.astype("<f4").tobytes()


MODELS = {
    "scene": plane_means,
    "scene_511": lambda: plane_means(out_len=511),
    "scene_nan": not_finite,
    "scene_small_input": lambda: plane_means(input_shape=(1, 3, 112, 112)),
    "scene_heavy": heavy,
}

if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "labels.bin").write_bytes(label_vectors(VOCABULARY.read_bytes()))
    g.main(MODELS)
