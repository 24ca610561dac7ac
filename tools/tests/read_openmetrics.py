"""Reads an OpenMetrics exposition with prometheus_client's parser, which
refuses one that breaks the format, and prints its families as JSON:
{name: {"type": ..., "samples": [[sample name, labels, value], ...]}}."""
import json
import math
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

families = {}
with open(sys.argv[1], encoding="utf-8") as exposition:
    for family in text_string_to_metric_families(exposition.read()):
        families[family.name] = {
            "type": family.type,
            "samples": [[s.name, s.labels, s.value if math.isfinite(s.value) else str(s.value)]
                        for s in family.samples],
        }
print(json.dumps(families))
