#!/usr/bin/env python3
"""Renders template cases with python3-jinja2, configured like skav's own
engine: escaping of & < > " ' /, compact sorted tojson, the startingwith and
endingwith tests, the humanise_days, pluralize and urlpath filters, lenient
undefined values, one trailing newline dropped, escaping chosen by name.

Input (argv[1]): {"sets": [{name: source}, ...], "cases": [{"set": index,
"entry": name, "context": {...}, "globals": {...}}, ...]}; a set of
templates is the dict loader of every case naming it. Output (argv[2]): a
JSON list of {"ok": bool, "out": text}, one per case.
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


def humanise_days(value):
    # An integer, or a float with an integral value; never a boolean.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("humanise_days expects an integer")
    if isinstance(value, float):
        if value != value or not -(2.0**63) <= value < 2.0**63 or not value.is_integer():
            raise ValueError("humanise_days expects an integer")
        value = int(value)
    if value <= 0:
        return "today"
    if value < 7:
        return "%dd" % value
    if value < 30:
        return "%dw" % (value // 7)
    if value < 365:
        return "%dmo" % (value // 30)
    return "%dy" % (value // 365)


def pluralize(value):
    if isinstance(value, (int, float)):
        one = value == 1
    else:
        one = isinstance(value, (list, tuple, dict)) and len(value) == 1
    return "" if one else "s"


def urlpath(value):
    if value is None or isinstance(value, jinja2.Undefined):
        value = ""
    out = []
    for b in str(value).encode("utf-8"):
        c = chr(b)
        if b < 0x20 or b == 0x7F or c in ' #%&?"\'<>`':
            out.append("%%%02X" % b)
        else:
            out.append(None)
    raw = str(value).encode("utf-8")
    return bytes(b"".join((o.encode() if o else raw[i:i + 1]) for i, o in enumerate(out))).decode("utf-8")


def environment(templates, globals_=None):
    env = jinja2.Environment(
        loader=jinja2.DictLoader(templates),
        autoescape=autoescape,
        undefined=jinja2.Undefined,
        keep_trailing_newline=False,
        trim_blocks=False,
        lstrip_blocks=False,
    )
    env.policies["json.dumps_kwargs"] = {"sort_keys": True, "separators": (",", ":"), "ensure_ascii": False}
    env.tests["startingwith"] = lambda v, p: isinstance(v, str) and isinstance(p, str) and v.startswith(p)
    env.tests["endingwith"] = lambda v, p: isinstance(v, str) and isinstance(p, str) and v.endswith(p)
    env.filters["humanise_days"] = humanise_days
    env.filters["pluralize"] = pluralize
    env.filters["urlpath"] = urlpath
    env.globals.update(globals_ or {})
    return env


def render(env, case):
    try:
        context = case["context"]
        if case.get("safe") and isinstance(context, dict):
            context = dict(context)
            for key in case["safe"]:
                if isinstance(context.get(key), str):
                    context[key] = _Markup(context[key])
        out = env.get_template(case["entry"]).render(context)
        return {"ok": True, "out": out}
    except Exception as e:  # every failure counts the same
        return {"ok": False, "out": "%s: %s" % (type(e).__name__, e)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    # One environment per set and globals, so that large theme templates
    # compile once for all the cases that share them.
    envs = {}
    results = []
    for case in data["cases"]:
        globals_ = case.get("globals") or {}
        key = (case["set"], json.dumps(globals_, sort_keys=True))
        if key not in envs:
            envs[key] = environment(data["sets"][case["set"]], globals_)
        results.append(render(envs[key], case))
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
