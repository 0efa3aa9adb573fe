"""Text recognition's test models (tests/ocr): a detector whose probability map
is the darkness of the photo, so that painted bars are known text regions;
recognisers whose logits spell known words; and the malformed ones."""
import math

import numpy as np
from onnx import helper

import onnx_gen as g

# The latin dictionary of the test packs: letters and digits (the blank comes
# first and a space last in the model's classes).
LATIN = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)] + \
        [str(d) for d in range(10)]
CYRILLIC = [chr(c) for c in range(0x430, 0x450)] + [chr(c) for c in range(0x410, 0x430)]
CJK = [chr(c) for c in range(0x4E00, 0x4E40)]


def darkness_detector(rows_short=0, poison=False, metadata=None):
    """x [1,3,H,W] -> y [1,1,H,W] = sigmoid(-12 * blue plane): black is text
    (about 1.0), white is not (about 0.0). rows_short drops rows off the map;
    poison makes it NaN."""
    nodes = [
        g.const("starts", np.array([0], np.int64)),
        g.const("ends", np.array([1], np.int64)),
        g.const("axes", np.array([1], np.int64)),
        helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["blue"]),
        g.const("k", np.float32(-12.0)),
        helper.make_node("Mul", ["blue", "k"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["p"]),
    ]
    out = "p"
    if rows_short:
        nodes += [g.const("r0", np.array([0], np.int64)), g.const("r1", np.array([-rows_short], np.int64)),
                  g.const("raxis", np.array([2], np.int64)),
                  helper.make_node("Slice", ["p", "r0", "r1", "raxis"], ["short"])]
        out = "short"
    if poison:
        nodes += [g.const("zero", np.float32(0.0)), helper.make_node("Mul", [out, "zero"], ["nothing"]),
                  helper.make_node("Div", ["nothing", "nothing"], ["nan"])]
        out = "nan"
    nodes.append(helper.make_node("Identity", [out], ["maps"]))
    return g.model(nodes, [g.port("x", "f32", [1, 3, "height", "width"])],
                   [g.port("maps", "f32", [1, 1, "map_height", "map_width"])], metadata=metadata)


def spelling(dictionary, steps, classes=None, winner=0.9):
    """Logits [1, T, C] whose best class at each step is the given index (0 the
    blank); C is len(dictionary) + 2 unless given."""
    classes = classes or len(dictionary) + 2
    out = np.full((1, len(steps), classes), (1 - winner) / (classes - 1), np.float32)
    for t, index in enumerate(steps):
        out[0, t, index] = winner
    return out


def indices(dictionary, text):
    return [dictionary.index(ch) + 1 for ch in text]


def recognizer(output, dictionary=None, open_dims=False, extra=None):
    """x [1,3,48,W] -> the fixed output; `character` holds the dictionary's
    lines unless it is None. open_dims declares every dimension but the first
    open."""
    metadata = dict(extra or {})
    if dictionary is not None:
        metadata["character"] = "\n".join(dictionary) + "\n"
    output = np.asarray(output, np.float32)
    nodes = [g.const("logits", output), helper.make_node("Identity", ["logits"], ["y"])]
    shape = list(output.shape)
    if open_dims:
        shape = [1] + [f"d{i}" for i in range(1, output.ndim)]
    return g.model(nodes, [g.port("x", "f32", [1, 3, 48, "width"])], [g.port("y", "f32", shape)],
                   metadata=metadata or None)


def hello_steps():
    # "Hello" with a repeat collapsed, a blank between the two l and trailing blanks.
    H, e, l, o = (LATIN.index(c) + 1 for c in "Helo")
    return [H, H, e, 0, l, l, 0, l, o, 0, 0]


MODELS = {
    "det": lambda: darkness_detector(),
    "det_short": lambda: darkness_detector(rows_short=1),
    "det_nan": lambda: darkness_detector(poison=True),
    # a detector that even carries a dictionary, put where a recogniser belongs
    "det_with_character": lambda: darkness_detector(metadata={"character": "\n".join(LATIN)}),
    "rec_latin": lambda: recognizer(spelling(LATIN, hello_steps()), LATIN),
    "rec_latin_unsure": lambda: recognizer(spelling(LATIN, hello_steps(), winner=0.4), LATIN),
    "rec_cyrillic": lambda: recognizer(spelling(CYRILLIC, indices(CYRILLIC, "ми")), CYRILLIC),
    "rec_cjk": lambda: recognizer(spelling(CJK, indices(CJK, "丁七")), CJK),
    "rec_blank": lambda: recognizer(spelling(LATIN, [0, 0, 0, 0]), LATIN),
    "rec_no_character": lambda: recognizer(spelling(LATIN, hello_steps())),
    "rec_flat": lambda: recognizer(np.full((1, 40), 0.5, np.float32), LATIN, open_dims=True),
    "rec_classes": lambda: recognizer(spelling(LATIN, [1, 2], classes=len(LATIN) + 3), LATIN),
    "rec_nan": lambda: recognizer(np.full((1, 6, len(LATIN) + 2), math.nan, np.float32), LATIN),
}

if __name__ == "__main__":
    g.main(MODELS)
