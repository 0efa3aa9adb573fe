"""A test-only adapter around the npm RetinaFace detector (mnet.25_v2.onnx) that
presents the detector layout the program expects: input [1, 3, 640, 640] as
(v - 127.5) / 128, nine outputs (scores of strides 8/16/32, then their box
distances, then their key-point offsets, in stride units from the cell corner,
two anchors per cell). The program's own decoder then runs on a real detector.

RetinaFace reads RGB 0-255; per stride s it gives anchor-major planes: class
probabilities [1, 2A, n, n] (background planes first), box deltas [1, 4A, n, n]
(centre and log size against an anchor of 16 x scale centred at cell + 8) and
landmark deltas [1, 10A, n, n] (times anchor width x 0.18181818 + 1).

    usage: retinaface_adapter.py <mnet.25_v2.onnx> <out.onnx>
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

SCALES = {32: (32, 16), 16: (8, 4), 8: (2, 1)}
LANDMARK_SCALE = 0.18181818
A = 2


def const(nodes, name, array):
    nodes.append(helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v")))
    return name


def node(nodes, op, inputs, output, **attrs):
    nodes.append(helper.make_node(op, inputs, [output], **attrs))
    return output


def rows(nodes, raw, s, per):
    """[1, A*per, n, n] -> [n*n*A, per], cell-major with the anchors of a cell together."""
    n = 640 // s
    shaped = node(nodes, "Reshape", [raw, const(nodes, f"shape_a{per}_{s}", np.array([A, per, n, n], np.int64))],
                  f"planes{per}_{s}")
    moved = node(nodes, "Transpose", [shaped], f"cells{per}_{s}", perm=[2, 3, 0, 1])
    return node(nodes, "Reshape", [moved, const(nodes, f"shape_r{per}_{s}", np.array([n * n * A, per], np.int64))],
                f"rows{per}_{s}")


def columns(nodes, x, start, end, name):
    return node(nodes, "Slice", [x, const(nodes, name + "_s", np.array([start], np.int64)),
                                 const(nodes, name + "_e", np.array([end], np.int64)),
                                 const(nodes, name + "_a", np.array([1], np.int64))], name)


def stride_outputs(nodes, s):
    n = 640 // s
    k = np.arange(n * n * A)
    cell = k // A
    gx = (cell % n).astype(np.float32)
    gy = (cell // n).astype(np.float32)
    width = np.array([16.0 * SCALES[s][a] for a in k % A], np.float32)
    grid = const(nodes, f"grid_{s}", np.stack([gx, gy], 1))
    centre = const(nodes, f"centre_{s}", np.stack([gx * s + 8, gy * s + 8], 1).astype(np.float32))
    size = const(nodes, f"size_{s}", np.stack([width, width], 1))
    inv_s = const(nodes, f"inv_{s}", np.float32(1.0 / s))
    half = const(nodes, f"half_{s}", np.float32(0.5))

    probs = columns(nodes, f"face_rpn_cls_prob_reshape_stride{s}", A, 2 * A, f"fg_{s}")
    score = rows(nodes, probs, s, 1)

    d = rows(nodes, f"face_rpn_bbox_pred_stride{s}", s, 4)
    shift = columns(nodes, d, 0, 2, f"shift_{s}")
    logsize = columns(nodes, d, 2, 4, f"logsize_{s}")
    pc = node(nodes, "Add", [node(nodes, "Mul", [shift, size], f"shift_px_{s}"), centre], f"pc_{s}")
    pw = node(nodes, "Mul", [node(nodes, "Exp", [logsize], f"exp_{s}"), size], f"pw_{s}")
    hw = node(nodes, "Mul", [pw, half], f"hw_{s}")
    tl = node(nodes, "Sub", [pc, hw], f"tl_{s}")
    br = node(nodes, "Add", [pc, hw], f"br_{s}")
    left = node(nodes, "Sub", [grid, node(nodes, "Mul", [tl, inv_s], f"tl_s_{s}")], f"left_{s}")
    right = node(nodes, "Sub", [node(nodes, "Mul", [br, inv_s], f"br_s_{s}"), grid], f"right_{s}")
    box = node(nodes, "Concat", [left, right], f"box_{s}", axis=1)

    l = rows(nodes, f"face_rpn_landmark_pred_stride{s}", s, 10)
    grid5 = const(nodes, f"grid5_{s}", np.tile(np.stack([gx, gy], 1), (1, 5)))
    centre5 = const(nodes, f"centre5_{s}", np.tile(np.stack([gx * s + 8, gy * s + 8], 1), (1, 5)).astype(np.float32))
    scale5 = const(nodes, f"scale5_{s}", np.tile((width * LANDMARK_SCALE + 1)[:, None], (1, 10)).astype(np.float32))
    lpx = node(nodes, "Add", [node(nodes, "Mul", [l, scale5], f"l_px_{s}"), centre5], f"lpx_{s}")
    kps = node(nodes, "Sub", [node(nodes, "Mul", [lpx, inv_s], f"lpx_s_{s}"), grid5], f"kps_{s}")
    return score, box, kps


def main(src, dst):
    m = onnx.load(src)
    g = m.graph
    old_input = g.input[0].name
    nodes = []
    const(nodes, "unnorm_mul", np.float32(128.0))
    const(nodes, "unnorm_add", np.float32(127.5))
    node(nodes, "Mul", ["input.1", "unnorm_mul"], "unnorm")
    node(nodes, "Add", ["unnorm", "unnorm_add"], old_input)
    tail = []
    outs = {}
    for s in (8, 16, 32):
        outs[s] = stride_outputs(tail, s)
    new_nodes = nodes + list(g.node) + tail
    del g.node[:]
    g.node.extend(new_nodes)
    del g.input[:]
    g.input.append(helper.make_tensor_value_info("input.1", onnx.TensorProto.FLOAT, [1, 3, 640, 640]))
    del g.output[:]
    for kind, width in ((0, 1), (1, 4), (2, 10)):
        for s in (8, 16, 32):
            name = outs[s][kind]
            g.output.append(helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, [None, width]))
    onnx.save(m, dst)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
