"""The real stand-in text models for tests, under the file names the program
loads: the npm PP-OCRv4 detector as it is, and its recogniser with the lines of
its key file written into the `character` metadata (the published file has
none). Its dictionary is the Chinese one with Latin letters and digits, so it
stands in for the cjk pack.

usage: ocr_real_models.py <det.onnx> <rec.onnx> <keys.txt> <out dir>"""
import pathlib
import shutil
import sys

import onnx
from onnx import helper


def main():
    det, rec, keys, out = (pathlib.Path(p) for p in sys.argv[1:5])
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(det, out / "ch_PP-OCRv5_det_mobile.onnx")
    model = onnx.load(str(rec))
    lines = keys.read_text(encoding="utf-8").splitlines()
    kept = [p for p in model.metadata_props if p.key != "character"]
    del model.metadata_props[:]
    model.metadata_props.extend(kept)
    helper.set_model_props(model, {**{p.key: p.value for p in kept}, "character": "\n".join(lines) + "\n"})
    onnx.save(model, str(out / "ch_PP-OCRv5_rec_mobile.onnx"))


if __name__ == "__main__":
    main()
