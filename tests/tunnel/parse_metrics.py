"""Reads Prometheus text exposition from standard input with the
prometheus_client parser and prints what it found as one JSON object:
{"types": {family: type}, "samples": [[name, {label: value}, value], ...]}.
A text the parser refuses ends with exit code 1 and the parser's words."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    types, samples = {}, []
    try:
        for family in text_string_to_metric_families(text):
            types[family.name] = family.type
            for s in family.samples:
                samples.append([s.name, dict(s.labels), s.value])
    except Exception as e:  # the parser's refusal is the finding
        print("unparsable metrics: %s" % e, file=sys.stderr)
        return 1
    json.dump({"types": types, "samples": samples}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
