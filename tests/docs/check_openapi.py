#!/usr/bin/python3
"""Checks docs/openapi.yaml against the service.

  check_openapi.py OPENAPI --routes ROUTES.json
      The paths and methods of the file are exactly the route table's. ROUTES.json is a list
      of {"method", "path"}; method "" is a route that answers every method.
  check_openapi.py OPENAPI --record DIR
      Every answer and event the end-to-end tests recorded in DIR (*.jsonl) matches the schema
      the file gives for it. Exits 77 when nothing was recorded.

Problems go to standard error, one per line; the exit code is 1 when there is any.
"""
import glob
import json
import os
import sys

import jsonschema
import yaml

METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}
SKIPPED = 77


def fail(problems):
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


def documented_operations(doc):
    ops = {}
    for path, item in (doc.get("paths") or {}).items():
        ops[path] = {m.upper() for m in item if m in METHODS}
    return ops


def check_routes(doc, routes):
    problems = []
    documented = documented_operations(doc)
    table = {}
    for r in routes:
        table.setdefault(r["path"], set()).add(r["method"])
    if not table:
        problems.append("the route table is empty")
    for path, methods in sorted(table.items()):
        doc_methods = documented.get(path)
        if doc_methods is None:
            problems.append(f"route {path} is not described")
        elif "" in methods:
            if not doc_methods:
                problems.append(f"route {path} answers every method but none is described")
        elif doc_methods != methods:
            problems.append(
                f"route {path}: the table has {sorted(methods)}, the file {sorted(doc_methods)}")
    for path in sorted(set(documented) - set(table)):
        problems.append(f"the file describes {path}, which is no route")
    return problems


class Schemas:
    """Validates instances against schemas of the document, with its #/ references."""

    def __init__(self, doc):
        self.doc = doc
        self.resolver = jsonschema.RefResolver.from_schema(doc)

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node and len(node) == 1:
            _, node = self.resolver.resolve(node["$ref"])
        return node

    def errors(self, schema, instance):
        v = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        return [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}"
                for e in v.iter_errors(instance)]


def response_for(schemas, op, status):
    responses = op.get("responses") or {}
    for key in (str(status), f"{str(status)[0]}XX", "default"):
        if key in responses:
            return schemas.resolve(responses[key])
    return None


def json_schema_of(schemas, node):
    content = (node or {}).get("content") or {}
    media = content.get("application/json")
    return None if media is None else media.get("schema", {})


def check_answers(doc, schemas, answers, seen_ops):
    problems = []
    documented = doc.get("paths") or {}
    for a in answers:
        item = documented.get(a["path"])
        if item is None:
            continue  # no route: the service's answer to an unknown path
        op = item.get(a["method"].lower())
        where = f'{a["method"]} {a["path"]} {a["status"]}'
        if op is None:
            problems.append(f"{where}: the method is not described")
            continue
        seen_ops.add((a["method"].upper(), a["path"]))
        resp = response_for(schemas, op, a["status"])
        if resp is None:
            problems.append(f"{where}: the status is not described")
            continue
        schema = json_schema_of(schemas, resp)
        if schema is None:
            continue
        try:
            body = json.loads(a["body"])
        except ValueError:
            problems.append(f"{where}: the body is not JSON: {a['body'][:120]!r}")
            continue
        for e in schemas.errors(schema, body):
            problems.append(f"{where}: {e} (body {a['body'][:200]!r})")
    return problems


def event_schemas(doc, schemas):
    """The event schemas of the webhooks, by the event type each one describes."""
    by_type = {}
    for name, item in (doc.get("webhooks") or {}).items():
        post = schemas.resolve((item or {}).get("post") or {})
        body = schemas.resolve(post.get("requestBody") or {})
        schema = json_schema_of(schemas, body)
        if schema is None:
            continue
        t = (schemas.resolve(schema).get("properties") or {}).get("type") or {}
        t = schemas.resolve(t)
        names = [t["const"]] if "const" in t else list(t.get("enum") or [name])
        for n in names:
            by_type[n] = schema
    return by_type


def check_events(schemas, events, by_type, seen_types):
    problems = []
    for e in events:
        try:
            body = json.loads(e["body"])
        except ValueError:
            problems.append(f"event that is not JSON: {e['body'][:120]!r}")
            continue
        t = body.get("type") if isinstance(body, dict) else None
        schema = by_type.get(t)
        if schema is None:
            problems.append(f"event type {t!r} is not described: {e['body'][:200]!r}")
            continue
        seen_types.add(t)
        for err in schemas.errors(schema, body):
            problems.append(f"event {t}: {err} (body {e['body'][:200]!r})")
    return problems


def read_lines(pattern):
    out = []
    for f in sorted(glob.glob(pattern)):
        with open(f, encoding="utf-8") as fh:
            out.extend(json.loads(line) for line in fh if line.strip())
    return out


def main(argv):
    if len(argv) != 4 or argv[2] not in ("--routes", "--record"):
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as fh:
        doc = yaml.safe_load(fh)
    if argv[2] == "--routes":
        with open(argv[3], encoding="utf-8") as fh:
            return fail(check_routes(doc, json.load(fh)))

    answers = read_lines(os.path.join(argv[3], "answers-*.jsonl"))
    events = read_lines(os.path.join(argv[3], "events-*.jsonl"))
    if not answers:
        print(f"nothing recorded in {argv[3]}: run the end-to-end tests first", file=sys.stderr)
        return SKIPPED
    schemas = Schemas(doc)
    seen_ops, seen_types = set(), set()
    problems = check_answers(doc, schemas, answers, seen_ops)
    by_type = event_schemas(doc, schemas)
    problems += check_events(schemas, events, by_type, seen_types)
    # Not a failure: what this run did not exercise, so a reader knows what was checked.
    ops = {(m, p) for p, ms in documented_operations(doc).items() for m in ms}
    print(f"checked {len(answers)} answers ({len(seen_ops)} of {len(ops)} operations) and "
          f"{len(events)} events ({len(seen_types)} of {len(by_type)} types)", file=sys.stderr)
    for m, p in sorted(ops - seen_ops):
        print(f"not exercised: {m} {p}", file=sys.stderr)
    for t in sorted(set(by_type) - seen_types):
        print(f"not exercised: event {t}", file=sys.stderr)
    return fail(problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
