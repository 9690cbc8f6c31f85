#!/usr/bin/env python3
"""Holds the contract documents under contracts/ to what the program writes.

Every JSON Schema there must be a valid schema; the known-answer envelopes and
envelopes the program seals now (quelm_seal_sample) must match the envelope
schema; every snapshot kind the program builds (quelm_snapshot_sample) must
match its schema, and a key the schema does not list must be refused.

usage: check_schemas.py SEAL_SAMPLE SNAPSHOT_SAMPLE
"""
import copy
import json
import pathlib
import subprocess
import sys

import jsonschema

ROOT = pathlib.Path(__file__).resolve().parents[2] / "contracts"


def load(rel):
    return json.loads((ROOT / rel).read_text())


def validator(rel):
    schema = load(rel)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def schema_for(kind):
    base = kind.split(":")[0]
    return f"snapshots/{base}.schema.json"


def main():
    seal_sample, snapshot_sample = sys.argv[1], sys.argv[2]
    failures = []
    env = validator("envelope.schema.json")
    envelopes = [v["envelope"] for v in load("fixtures/envelope_vector.json")["vectors"]]
    sealed = json.loads(subprocess.run([seal_sample], check=True, capture_output=True, text=True).stdout)
    envelopes += [c["envelope"] for c in sealed["cases"]]
    for e in envelopes:
        failures += [f"envelope {e['kind']}: {err.message}" for err in env.iter_errors(e)]
    alert = jsonschema.Draft202012Validator(
        {**load("envelope.schema.json")["$defs"]["alert_post"],
         "$schema": "https://json-schema.org/draft/2020-12/schema"})
    posted = dict(next(e for e in envelopes if e["kind"] == "alert"), level="warn", provider="claude")
    failures += [f"alert post: {err.message}" for err in alert.iter_errors(posted)]
    if env.is_valid({**envelopes[0], "extra": 1}):
        failures.append("the envelope schema accepts an unknown field")

    snaps = json.loads(subprocess.run([snapshot_sample], check=True, capture_output=True, text=True).stdout)
    seen = set()
    for kind, snap in snaps.items():
        if snap is None:
            failures.append(f"{kind}: the sample store gave no snapshot")
            continue
        v = validator(schema_for(kind))
        seen.add(schema_for(kind))
        failures += [f"{kind}: {'/'.join(map(str, err.path))}: {err.message}" for err in v.iter_errors(snap)]
        leaked = copy.deepcopy(snap)
        leaked["not_listed"] = True
        if v.is_valid(leaked):
            failures.append(f"{kind}: the schema accepts an unlisted key")
    for path in sorted((ROOT / "snapshots").glob("*.schema.json")):
        rel = f"snapshots/{path.name}"
        validator(rel)
        if rel not in seen:
            failures.append(f"{rel}: no snapshot of this kind was checked")
    for f in failures:
        print("check_schemas:", f)
    print(f"check_schemas: {len(envelopes)} envelopes, {len(snaps)} snapshots, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
