"""A test-only adapter around the npm IS-Net segmenter (the `small` model of
@imgly/background-removal-data, stored in chunks listed in dist/resources.json)
that presents the segmenter the program expects: input [1, 3, 1024, 1024]
normalised with the ImageNet mean and deviation, output [1, 1, 1024, 1024]
logits. IS-Net itself takes (v - 128) / 256 of the 0-255 value v and gives
probabilities; only its first output is kept.

    usage: isnet_adapter.py <package dir> <out.onnx>
"""
import json
import pathlib
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


def joined(package):
    dist = pathlib.Path(package) / "dist"
    chunks = json.loads((dist / "resources.json").read_text())["/models/small"]["chunks"]
    return b"".join((dist / c["hash"]).read_bytes() for c in chunks)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def adapt(m):
    g = m.graph
    original_in = g.input[0].name
    original_out = g.output[0].name
    inner = "adapter_isnet_input"
    for n in g.node:
        for i, name in enumerate(n.input):
            if name == original_in:
                n.input[i] = inner
    # v = (x * std + mean) * 255, and IS-Net's (v - 128) / 256 of it, as x * a + b.
    a = (STD * 255.0 / 256.0).reshape(1, 3, 1, 1).astype(np.float32)
    b = ((MEAN * 255.0 - 128.0) / 256.0).reshape(1, 3, 1, 1).astype(np.float32)
    eps = np.float32(1e-6)
    pre = [const("adapter_a", a), const("adapter_b", b),
           helper.make_node("Mul", [original_in, "adapter_a"], ["adapter_scaled"]),
           helper.make_node("Add", ["adapter_scaled", "adapter_b"], [inner])]
    post = [const("adapter_lo", eps), const("adapter_hi", np.float32(1.0) - eps), const("adapter_one", np.float32(1.0)),
            helper.make_node("Clip", [original_out, "adapter_lo", "adapter_hi"], ["adapter_p"]),
            helper.make_node("Sub", ["adapter_one", "adapter_p"], ["adapter_q"]),
            helper.make_node("Div", ["adapter_p", "adapter_q"], ["adapter_odds"]),
            helper.make_node("Log", ["adapter_odds"], ["logits"])]
    nodes = pre + list(g.node) + post
    del g.node[:]
    g.node.extend(nodes)
    kept_input = g.input[0]
    del g.output[:]
    g.output.append(helper.make_tensor_value_info("logits", onnx.TensorProto.FLOAT, [1, 1, 1024, 1024]))
    del g.input[:]
    g.input.append(kept_input)
    return m


if __name__ == "__main__":
    model = onnx.load_from_string(joined(sys.argv[1]))
    out = pathlib.Path(sys.argv[2])
    out.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(adapt(model), str(out))
