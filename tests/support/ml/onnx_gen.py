"""Small ONNX models for tests, built by layout or from known weights.

Run with /usr/bin/python3 (Debian's python3-onnx 1.12: opset <= 17, ir_version 8).
Each feature keeps its layouts in tests/support/ml/<feature>_models.py:

    import onnx_gen as g
    MODELS = {
        "identity": lambda: g.identity("x", "f32", [1, 4]),
        "two_outputs": lambda: g.constant_outputs(
            [g.port("x", "f32", [1, 3])], {"a": g.np.zeros((1, 2), g.np.float32)}),
    }
    if __name__ == "__main__":
        g.main(MODELS)

and the CMake call vornelic_test_models(<test target> <feature>) writes every
model of MODELS into build/test_models/<feature>/<name>.onnx at build time.
"""
import sys
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

DTYPES = {
    "f32": (TensorProto.FLOAT, np.float32),
    "f64": (TensorProto.DOUBLE, np.float64),
    "u8": (TensorProto.UINT8, np.uint8),
    "i32": (TensorProto.INT32, np.int32),
    "i64": (TensorProto.INT64, np.int64),
}


def port(name, dtype, shape):
    """A graph input or output: name, element type ("f32", "u8", "i64", ...) and
    shape (None or a string for an open dimension)."""
    return helper.make_tensor_value_info(name, DTYPES[dtype][0], shape)


def const(name, array):
    """A Constant node whose output `name` holds the array."""
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_value"))


def model(nodes, inputs, outputs, initializers=(), metadata=None, name="test"):
    """A checked model of the nodes; metadata becomes the custom metadata map."""
    graph = helper.make_graph(list(nodes), name, list(inputs), list(outputs), list(initializers))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="vornelic-tests")
    m.ir_version = IR_VERSION
    if metadata:
        helper.set_model_props(m, {str(k): str(v) for k, v in metadata.items()})
    onnx.checker.check_model(m)
    return m


def identity(name="x", dtype="f32", shape=(1, 4), output="y", metadata=None):
    """y = x."""
    return model([helper.make_node("Identity", [name], [output])], [port(name, dtype, list(shape))],
                 [port(output, dtype, list(shape))], metadata=metadata)


def scale(factor, shape=(1, 4), name="x", output="y", offset=0.0, metadata=None):
    """y = x * factor + offset, in f32."""
    nodes = [const("factor", np.float32(factor)), const("offset", np.float32(offset)),
             helper.make_node("Mul", [name, "factor"], ["scaled"]),
             helper.make_node("Add", ["scaled", "offset"], [output])]
    return model(nodes, [port(name, "f32", list(shape))], [port(output, "f32", list(shape))], metadata=metadata)


def constant_outputs(inputs, outputs, metadata=None):
    """Outputs of fixed values whatever the inputs: `outputs` maps each output
    name to its array (its dtype and shape are the output's), in order. The
    inputs are read (summed into nothing) so the runtime keeps them."""
    nodes = []
    outs = []
    for out_name, array in outputs.items():
        array = np.asarray(array)
        nodes.append(const(out_name, array))
        dtype = next(k for k, (_, np_type) in DTYPES.items() if np_type == array.dtype.type)
        outs.append(port(out_name, dtype, list(array.shape)))
    return model(nodes, inputs, outs, metadata=metadata)


def filled(dtype, shape, value):
    """An array of the shape filled with value (float("nan") and inf allowed for floats)."""
    return np.full(shape, value, dtype=DTYPES[dtype][1])


def shaped_outputs(input_port, specs, metadata=None):
    """Several outputs of given types and shapes from one input: specs is a list of
    (name, dtype, shape, fill value)."""
    return constant_outputs([input_port], {n: filled(d, s, v) for n, d, s, v in specs}, metadata=metadata)


def sequence_output(name="x", shape=(1, 3), output="items"):
    """An output that is a sequence of tensors, not a tensor: y = [x, x]."""
    node = helper.make_node("SequenceConstruct", [name, name], [output])
    return model([node], [port(name, "f32", list(shape))],
                 [helper.make_tensor_sequence_value_info(output, TensorProto.FLOAT, list(shape))])


def heavy(size=512, steps=40, name="x", output="y"):
    """y = x after `steps` square matrix products by a fixed near-identity matrix
    (values stay bounded): a run long enough to cancel, from a tiny file."""
    w = (np.eye(size, dtype=np.float32) * 0.999).astype(np.float32)
    nodes = []
    prev = name
    for i in range(steps):
        cur = output if i == steps - 1 else f"h{i}"
        nodes.append(helper.make_node("MatMul", [prev, "w"], [cur]))
        prev = cur
    return model(nodes, [port(name, "f32", [size, size])], [port(output, "f32", [size, size])],
                 initializers=[numpy_helper.from_array(w, "w")])


def main(models):
    """Writes every model of the dict into the directory of argv[1], then a stamp."""
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, build in models.items():
        data = build()
        path = out / f"{name}.onnx"
        if isinstance(data, bytes):
            path.write_bytes(data)
        else:
            onnx.save(data, str(path))
    (out / ".generated").write_text("\n".join(sorted(models)) + "\n")
