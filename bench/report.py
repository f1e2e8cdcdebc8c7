#!/usr/bin/env python3
"""Turns the benchmark program's JSON output into the tables of
docs/benchmarks.md.

Usage: report.py <benchmarks.md> <compiler> <run.json>...

Several JSON files (for example one run of the single-threaded benchmarks
and one of the threaded ones) are merged.

The event-loop benchmark's results (loops_*) go to a section of their own,
between <!-- loops:begin --> and <!-- loops:end -->, written by
event_loops_report.py: the goals' table, the workloads beside every library,
and one plot per workload. A run that holds only those leaves the other
section as it was, and the other way round.

The Asio timer workloads (asio_fire, asio_timeouts at several N) also get a
table of their own, with heap per pending timing, and, where matplotlib is
installed, a plot of ns per timing against N beside the report
(asio_timers.png).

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
    "parse_duration", "parse_utc",
    "create_steady_clock", "create_system_clock", "create_chronometer",
    "start", "create_steady_deadline_timer", "shared_steady_now",
    "shared_chronometer", "shared_system_now", "asio_fire", "asio_timeouts",
    "asio_fire_strand", "asio_threads_4x4", "timeout_restart", "repeating_tick",
]

# The goals of the Asio workloads, as module/raw ratios, by N.
ASIO_GOALS = {
    "asio_fire": {1_000: 1.0, 10_000: 1.0, 100_000: 0.8, 1_000_000: 0.6},
    "asio_timeouts": {1_000: 0.8, 10_000: 0.8, 100_000: 0.5, 1_000_000: 0.4},
}

BEGIN = "<!-- results:begin -->"
END = "<!-- results:end -->"
LOOPS_BEGIN = "<!-- loops:begin -->"
LOOPS_END = "<!-- loops:end -->"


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
    name = re.sub(r"/real_time$", "", name)
    name = re.sub(r"/iterations:\d+$", "", name)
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
        # Threaded runs that measure real time report it; the others CPU.
        time = entry["real_time"] if "/real_time" in entry["run_name"] else entry["cpu_time"]
        medians[key] = {
            "ns": time * scale / per,
            "allocs": None if allocations is None else allocations / per,
            "heap": entry.get("heap_bytes_per_pending"),
            "idle": entry.get("heap_bytes_per_idle"),
            "per": per,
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

    single = [k for k in order if k[2] == 1 and not k[0].startswith("shared_")
              and not k[0].startswith("loops_")]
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
    lines.extend(asio_table(medians))
    return "\n".join(lines)


def asio_rows(medians):
    """{workload: [(N, module ns, raw ns, module heap, raw heap)]}"""
    rows = {}
    for (operation, variant, _), result in medians.items():
        base, _, argument = operation.partition(" ×")
        if base not in ASIO_GOALS or not argument or variant != "lumeth":
            continue
        size = int(argument.replace(",", ""))
        raw = medians.get((operation, "raw_steady_timer", 1))
        if raw is None:
            continue
        rows.setdefault(base, []).append(
            (size, result["ns"], raw["ns"], result["heap"], raw["heap"]))
    for workload in rows:
        rows[workload].sort()
    return rows


def asio_table(medians):
    rows = asio_rows(medians)
    if not rows:
        return []
    lines = ["Asio timers beside raw `asio::steady_timer`, per timing (from making "
             "the timer to the last handler), with the heap each pending timing "
             "holds:", "",
             "| workload | N | module ns | raw ns | module ÷ raw | goal | "
             "module heap B | raw heap B | × its N=1,000 cost |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for workload, entries in sorted(rows.items()):
        first = entries[0][1]
        for size, ns, raw, heap, raw_heap in entries:
            goal = ASIO_GOALS[workload].get(size)
            heap_text = "-" if heap is None else f"{heap:.0f}"
            raw_heap_text = "-" if raw_heap is None else f"{raw_heap:.0f}"
            lines.append(f"| {workload} | {size:,} | {ns:.1f} | {raw:.1f} | "
                         f"{ns / raw:.2f}× | ≤ {goal}× | {heap_text} | "
                         f"{raw_heap_text} | {ns / first:.2f}× |")
    lines.append("")
    lines.append("![ns per timing against N](asio_timers.png)")
    lines.append("")
    return lines


def asio_plot(medians, path):
    """Plots ns per timing against N, module and raw, for each workload."""
    rows = asio_rows(medians)
    if not rows:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed (Debian: python3-matplotlib): no plot",
              file=sys.stderr)
        return False
    figure, axes = plt.subplots(1, len(rows), figsize=(5 * len(rows), 4), squeeze=False)
    for axis, (workload, entries) in zip(axes[0], sorted(rows.items())):
        sizes = [entry[0] for entry in entries]
        axis.plot(sizes, [entry[1] for entry in entries], "o-", label="Lumeth Asio module")
        axis.plot(sizes, [entry[2] for entry in entries], "s--", label="raw asio::steady_timer")
        axis.set_xscale("log")
        axis.set_ylim(bottom=0)
        axis.set_xlabel("timings (N)")
        axis.set_ylabel("ns per timing")
        axis.set_title(workload)
        axis.grid(True, alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    return True


def replace_section(report, begin, end, generated):
    if begin not in report or end not in report:
        report += f"\n{begin}\n{end}\n"
    head, rest = report.split(begin, 1)
    _, tail = rest.split(end, 1)
    return f"{head}{begin}\n{generated}\n{end}{tail}"


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report_path, compiler = sys.argv[1], sys.argv[2]
    context, medians, order = load(sys.argv[3:])
    try:
        with open(report_path, encoding="utf-8") as f:
            report = f.read()
    except FileNotFoundError:
        report = "# Benchmarks\n"
    import os
    folder = os.path.dirname(report_path)
    loops = {k: v for k, v in medians.items() if k[0].startswith("loops_")}
    others = {k: v for k, v in medians.items() if not k[0].startswith("loops_")}
    if others:
        generated = tables(context, others, [k for k in order if k in others], compiler)
        report = replace_section(report, BEGIN, END, generated)
        asio_plot(others, os.path.join(folder, "asio_timers.png"))
        print(generated)
    if loops:
        import event_loops_report
        generated = event_loops_report.section(context, loops, compiler, cpu_model(), folder)
        report = replace_section(report, LOOPS_BEGIN, LOOPS_END, generated)
        print(generated)
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
