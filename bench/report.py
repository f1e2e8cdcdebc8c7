#!/usr/bin/env python3
"""Turns the benchmark program's JSON output into the tables of
docs/benchmarks.md.

Usage: report.py <benchmarks.md> <compiler> <run.json>...

Several JSON files (for example one run of the single-threaded benchmarks
and one of the threaded ones) are merged.

The tables replace what stands between the markers
<!-- results:begin --> and <!-- results:end --> in the report; the rest of
the report is kept as written. Times are the medians, over the run's
repetitions, of CPU time per operation (per read, for the threaded runs;
per timing, for benchmarks that report "timings_per_op").
"""

import json
import platform
import re
import sys

# Rows in this order; anything else follows, alphabetically.
OPERATIONS = [
    "steady_now", "system_now", "chronometer", "to_time_t", "from_time_t",
    "create_steady_clock", "create_system_clock", "create_chronometer",
    "start", "create_steady_deadline_timer", "shared_steady_now",
    "shared_chronometer", "shared_system_now", "asio_deadline_timings",
    "asio_duration_timings",
]

BEGIN = "<!-- results:begin -->"
END = "<!-- results:end -->"


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def parse(name):
    """'op/variant[/arg][/threads:N]' -> (op[ ×arg], variant, N)."""
    threads = 1
    match = re.search(r"/threads:(\d+)$", name)
    if match:
        threads = int(match.group(1))
        name = name[: match.start()]
    operation, _, variant = name.partition("/")
    variant, _, argument = variant.partition("/")
    if argument:
        operation = f"{operation} ×{int(argument):,}"
    return operation, variant, threads


def sort_key(key):
    operation, variant, threads = key
    base, _, argument = operation.partition(" ×")
    rank = OPERATIONS.index(base) if base in OPERATIONS else len(OPERATIONS)
    size = int(argument.replace(",", "")) if argument else 0
    return (rank, base, size, variant != "lumeth", not variant.startswith("raw"),
            variant, threads)


def load(paths):
    medians = {}
    context = None
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        context = context or data["context"]
        load_medians(data, medians)
    return context, medians, sorted(medians, key=sort_key)


def load_medians(data, medians):
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        key = parse(entry["run_name"])
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
        per = entry.get("timings_per_op") or 1.0
        allocations = entry.get("allocs_per_op")
        medians[key] = {
            "ns": entry["cpu_time"] * scale / per,
            "allocs": None if allocations is None else allocations / per,
        }


def allocs(value):
    if value is None:
        return "-"
    return f"{value:.2f}".rstrip("0").rstrip(".") if value >= 0.005 else "0"


def tables(context, medians, order, compiler):
    lines = []
    lines.append(f"Run of {context.get('date', '?')} on {cpu_model()}, "
                 f"{context.get('num_cpus', '?')} CPUs at "
                 f"{context.get('mhz_per_cpu', '?')} MHz, "
                 f"{platform.system()} {platform.release()}, {compiler}.")
    lines.append("")

    single = [k for k in order if k[2] == 1 and not k[0].startswith("shared_")]
    operations = []
    for operation, _, _ in single:
        if operation not in operations:
            operations.append(operation)

    lines.append("| operation | variant | median ns/op | lumeth ÷ this | allocs/op |")
    lines.append("|---|---|---:|---:|---:|")
    for operation in operations:
        lumeth = medians.get((operation, "lumeth", 1))
        for key in [k for k in single if k[0] == operation]:
            result = medians[key]
            ratio = "" if key[1] == "lumeth" or lumeth is None else \
                f"{lumeth['ns'] / result['ns']:.2f}×"
            lines.append(f"| {operation} | {key[1]} | {result['ns']:.2f} | "
                         f"{ratio} | {allocs(result['allocs'])} |")
    lines.append("")

    shared = [k for k in order if k[0].startswith("shared_")]
    if shared:
        lines.append("Reads of one shared object from several threads, CPU "
                     "time per read:")
        lines.append("")
        lines.append("| operation | variant | threads | median ns/read | "
                     "lumeth ÷ this | × its 1-thread cost |")
        lines.append("|---|---|---:|---:|---:|---:|")
        for key in shared:
            operation, variant, threads = key
            result = medians[key]
            lumeth = medians.get((operation, "lumeth", threads))
            ratio = "" if variant == "lumeth" or lumeth is None else \
                f"{lumeth['ns'] / result['ns']:.2f}×"
            one = medians.get((operation, variant, 1))
            scaling = f"{result['ns'] / one['ns']:.2f}×" if one else ""
            lines.append(f"| {operation} | {variant} | {threads} | "
                         f"{result['ns']:.2f} | {ratio} | {scaling} |")
        lines.append("")
    return "\n".join(lines)


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report_path, compiler = sys.argv[1], sys.argv[2]
    context, medians, order = load(sys.argv[3:])
    generated = tables(context, medians, order, compiler)
    try:
        with open(report_path, encoding="utf-8") as f:
            report = f.read()
    except FileNotFoundError:
        report = f"# Benchmarks\n\n{BEGIN}\n{END}\n"
    if BEGIN not in report or END not in report:
        report += f"\n{BEGIN}\n{END}\n"
    head, rest = report.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(f"{head}{BEGIN}\n{generated}\n{END}{tail}")
    print(generated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
