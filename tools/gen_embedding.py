#!/usr/bin/python3
"""Builds the constant data of the built-in word-embedding model.

    gen_embedding.py <model.safetensors> <tokenizer.json> <out-dir>

Inputs: a BERT-style sentence-embedding model in safetensors form (fp16 or
fp32) with the word-piece tokenizer it was trained with. tools/setup.sh pins
both (all-MiniLM-L6-v2) by version and sha256 and caches what this writes.

Outputs, written to <out-dir> (created; the files appear whole or not at all):

  vocab.txt   the word-piece vocabulary without its reserved "[unused*]"
              entries and the "[CLS]", "[SEP]" and "[MASK]" markers, one entry
              a line, ids in the model's order, no line feed after the last
  matrix.bin  u32 entry count, u32 dimensions (256), then per entry a f32
              scale and 256 int8 components (little-endian)

The vectors are the model's word-embedding rows for those entries, centred
and projected on their 256 principal components, then quantised per row so
that the row's largest component is 127. Principal directions have no sign
of their own: each is turned so that its largest loading is positive, which
makes rebuilds from the same inputs byte-identical.
"""

import json
import os
import shutil
import struct
import sys
import tempfile

import numpy as np

DIMS = 256
ENTRIES = 29525
TABLE = "embeddings.word_embeddings.weight"
DTYPES = {"F16": "<f2", "F32": "<f4"}


def fail(message):
    sys.exit(f"gen_embedding: {message}")


def read_table(path):
    with open(path, "rb") as f:
        (header_len,) = struct.unpack("<Q", f.read(8))
        if header_len > 100 << 20:
            fail(f"{path}: implausible header length {header_len}")
        header = json.loads(f.read(header_len))
        info = header.get(TABLE)
        if info is None or info.get("dtype") not in DTYPES or len(info.get("shape", ())) != 2:
            fail(f"{path}: no 2-d float tensor {TABLE}")
        rows, cols = info["shape"]
        start, end = info["data_offsets"]
        dtype = np.dtype(DTYPES[info["dtype"]])
        if end - start != rows * cols * dtype.itemsize:
            fail(f"{path}: {TABLE} has {end - start} bytes for shape {rows}x{cols}")
        f.seek(8 + header_len + start)
        data = f.read(end - start)
    return np.frombuffer(data, dtype=dtype).reshape(rows, cols).astype(np.float64)


def read_vocab(path):
    with open(path, encoding="utf-8") as f:
        model = json.load(f)["model"]
    if model.get("type") != "WordPiece" or model.get("continuing_subword_prefix") != "##":
        fail(f"{path}: not a WordPiece vocabulary with '##' continuations")
    by_id = sorted(model["vocab"].items(), key=lambda item: item[1])
    if [i for _, i in by_id] != list(range(len(by_id))):
        fail(f"{path}: vocabulary ids are not 0..n-1")
    dropped = {"[CLS]", "[SEP]", "[MASK]"}
    return [(w, i) for w, i in by_id if not (w.startswith("[unused") or w in dropped)]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    table_path, tokenizer_path, out_dir = sys.argv[1:]
    table = read_table(table_path)
    entries = read_vocab(tokenizer_path)

    words = [w for w, _ in entries]
    if len(words) != ENTRIES or words[:2] != ["[PAD]", "[UNK]"]:
        fail(f"expected {ENTRIES} entries starting [PAD], [UNK]; got {len(words)}")
    if len(set(words)) != len(words) or any(w == "" or "\n" in w or "\r" in w for w in words):
        fail("vocabulary has empty, repeated or multi-line entries")
    if max(i for _, i in entries) >= table.shape[0]:
        fail("the embedding table has fewer rows than the vocabulary")

    x = table[[i for _, i in entries]]
    x -= x.mean(axis=0)
    values, vectors = np.linalg.eigh(x.T @ x)
    order = np.argsort(values, kind="stable")[::-1][:DIMS]
    basis = vectors[:, order]
    strongest = np.argmax(np.abs(basis), axis=0)
    basis *= np.sign(basis[strongest, np.arange(DIMS)])
    y = x @ basis

    peak = np.abs(y).max(axis=1)
    if not np.all(peak > 0):
        fail("a vocabulary entry projects to the zero vector")
    scale = (peak / 127.0).astype(np.float32)
    q = np.clip(np.rint(y / scale.astype(np.float64)[:, None]), -127, 127).astype(np.int8)
    if not np.all(np.abs(q.astype(np.int32)).max(axis=1) == 127):
        fail("quantisation lost a row's largest component")

    rows = np.zeros(ENTRIES, dtype=[("scale", "<f4"), ("q", "i1", (DIMS,))])
    rows["scale"] = scale
    rows["q"] = q
    matrix = struct.pack("<II", ENTRIES, DIMS) + rows.tobytes()
    vocab = "\n".join(words).encode("utf-8")

    parent = os.path.dirname(os.path.abspath(out_dir))
    os.makedirs(parent, exist_ok=True)
    tmp = tempfile.mkdtemp(dir=parent, prefix=".embedding-")
    with open(os.path.join(tmp, "vocab.txt"), "wb") as f:
        f.write(vocab)
    with open(os.path.join(tmp, "matrix.bin"), "wb") as f:
        f.write(matrix)
    try:
        os.rename(tmp, out_dir)
    except OSError:
        # Another run (a second build directory set up at the same time)
        # finished first; its output is the same bytes.
        shutil.rmtree(tmp)
        if not os.path.isfile(os.path.join(out_dir, "matrix.bin")):
            raise
    kept = values[order].sum() / values.sum()
    print(f"gen_embedding: {len(words)} entries, {len(vocab)} vocabulary bytes, "
          f"{len(matrix)} matrix bytes, {kept:.1%} of the variance kept")


if __name__ == "__main__":
    main()
