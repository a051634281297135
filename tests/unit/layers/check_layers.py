#!/usr/bin/env python3
"""Checks the layering of src/: each folder is one library, and a library includes only from its
own folder and the folders below it. Only the connector speaks HTTP.

usage: check_layers.py <src folder> <layer> ... (lowest first; folders not named are on top)
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
order = sys.argv[2:]
folders = sorted(p.name for p in src.iterdir() if p.is_dir())
rank = {name: i for i, name in enumerate(order)}
top = len(order)
faults = []
include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')

for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp", ".in"):
        continue
    layer = path.relative_to(src).parts[0]
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = include.match(line)
        if not m:
            continue
        target = m.group(1)
        where = f"{path.relative_to(src.parent)}:{number}"
        if target.startswith("Poco/Net/HTTP") and layer != "connector":
            faults.append(f"{where}: {target}: only the connector speaks HTTP")
        first = target.split("/")[0]
        if first in folders and first != layer and rank.get(first, top) >= rank.get(layer, top):
            faults.append(f"{where}: {layer} includes {target} from a layer above or beside it")

for cmake in sorted(src.glob("*/CMakeLists.txt")):
    if "${CMAKE_SOURCE_DIR}/src/" in cmake.read_text():
        faults.append(f"{cmake.relative_to(src.parent)}: builds sources of another folder")

for fault in faults:
    print(fault)
print(f"{len(faults)} layering faults in {src}" if faults else f"layers of {src} in order: {' < '.join(order)}")
sys.exit(1 if faults else 0)
