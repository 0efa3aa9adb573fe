"""The face models of the multi-device tests (tests/sync): a detector that sees
two frontal faces side by side in every photo, each 256 pixels wide in its
640-pixel input, and an embedder that echoes the first 512 values of the
aligned face, so that photos of one colour give one person."""
import numpy as np

import faces_models as fm
import onnx_gen as g

# Stride 32: a 20 x 20 grid, two anchors a cell.
FACES = [(6, 10), (14, 10)]  # cells (x, y): centres (192, 320) and (448, 320)
# Landmarks around the centre in strides: eyes, nose, mouth corners.
LANDMARKS = [-1.5, -1.0, 1.5, -1.0, 0.0, 0.5, -1.0, 2.0, 1.0, 2.0]


def frontal_outputs():
    outs = {}
    for s in fm.STRIDES:
        outs[f"score_{s}"] = np.zeros((fm.anchors(s), 1), np.float32)
    for s in fm.STRIDES:
        outs[f"bbox_{s}"] = np.zeros((fm.anchors(s), 4), np.float32)
    for s in fm.STRIDES:
        outs[f"kps_{s}"] = np.zeros((fm.anchors(s), 10), np.float32)
    for x, y in FACES:
        anchor = 2 * (y * 20 + x)
        outs["score_32"][anchor] = 0.95
        outs["bbox_32"][anchor] = [4, 4, 4, 4]
        outs["kps_32"][anchor] = LANDMARKS
    return outs


MODELS = {
    "face_detector": lambda: fm.detector(frontal_outputs()),
    "face_embedder": lambda: fm.echo_embedder(512),
}

if __name__ == "__main__":
    g.main(MODELS)
