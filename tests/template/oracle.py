#!/usr/bin/env python3
"""Renders template cases with python3-jinja2, configured like skav's own
engine: escaping of & < > " ' /, compact sorted tojson, the startingwith and
endingwith tests, one trailing newline dropped, escaping chosen by name.

Input (argv[1]): a JSON list of {"templates": {name: source}, "entry": name,
"context": {...}}. Output (argv[2]): a JSON list of {"ok": bool, "out": text}.
"""
import json
import sys

import markupsafe
import jinja2
import jinja2.compiler
import jinja2.filters
import jinja2.nodes
import jinja2.runtime
import jinja2.utils

_Markup = markupsafe.Markup


def _escape(s):
    if hasattr(s, "__html__"):
        return _Markup(s.__html__())
    return _Markup(
        str(s)
        .replace("&", "&amp;")
        .replace("<", "&lt;")
        .replace(">", "&gt;")
        .replace('"', "&quot;")
        .replace("'", "&#x27;")
        .replace("/", "&#x2f;")
    )


# Every module that took its own reference to escape, including the ones
# that fold constant expressions at compile time.
markupsafe.escape = _escape
for _module in list(sys.modules.values()):
    if getattr(_module, "__name__", "").startswith("jinja2") and hasattr(_module, "escape"):
        _module.escape = _escape


def autoescape(name):
    if name is None:
        return False
    for ext in (".j2", ".jinja2", ".jinja"):
        if name.endswith(ext):
            name = name[: -len(ext)]
            break
    return name.endswith((".html", ".htm", ".xml"))


def environment(templates):
    env = jinja2.Environment(loader=jinja2.DictLoader(templates), autoescape=autoescape)
    env.policies["json.dumps_kwargs"] = {"sort_keys": True, "separators": (",", ":"), "ensure_ascii": False}
    env.tests["startingwith"] = lambda v, p: isinstance(v, str) and isinstance(p, str) and v.startswith(p)
    env.tests["endingwith"] = lambda v, p: isinstance(v, str) and isinstance(p, str) and v.endswith(p)
    return env


def render(case):
    env = environment(case["templates"])
    try:
        out = env.get_template(case["entry"]).render(case["context"])
        return {"ok": True, "out": out}
    except Exception as e:  # every failure counts the same
        return {"ok": False, "out": "%s: %s" % (type(e).__name__, e)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = [render(c) for c in cases]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
