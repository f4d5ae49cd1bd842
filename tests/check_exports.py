#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library exports exactly what its public headers declare.

Every RECINDEX_API name of include/*.h must be a defined dynamic symbol of
librecindex.so, and every defined dynamic symbol must be one of them or a
generated signal marshaller.
"""
import glob
import os
import re
import subprocess
import sys

library, include_dir = sys.argv[1], sys.argv[2]

declared = set()
for header in glob.glob(os.path.join(include_dir, "*.h")):
    if header.endswith("recindex_export.h"):
        continue
    with open(header, encoding="utf-8") as f:
        text = f.read()
    # Join continuation lines so a declaration's name and "(" meet.
    for match in re.finditer(r"RECINDEX_API\b([^;{]*?)(\w+)\s*(\(|\[)", text, re.S):
        declared.add(match.group(2))

out = subprocess.run(["nm", "-D", "--defined-only", library],
                     check=True, capture_output=True, text=True).stdout
exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
marshallers = {name for name in exported if name.startswith("volman_marshal_")}

missing = sorted(declared - exported)
extra = sorted(exported - declared - marshallers)
if not marshallers:
    missing.append("volman_marshal_*")
for name in missing:
    print(f"declared but not exported: {name}")
for name in extra:
    print(f"exported but not declared: {name}")
print(f"{len(declared)} declared, {len(exported)} exported")
sys.exit(1 if missing or extra else 0)
