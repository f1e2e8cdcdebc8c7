"""The event-loop section of docs/benchmarks.md, from the medians of the
event-loop benchmark (bench/event_loops_bench.cpp, benchmarks named
loops_*): the goals' table, each workload beside every library, the heap,
the floor rows, and one plot per workload (loops_<workload>.png beside the
report, where matplotlib is installed). Used by report.py.

All times are ns per timing (per restart, per tick, per operation): the
median over the run's repetitions of a round's CPU time (real time for the
threaded workload) divided by what the round holds.
"""

import os
import platform
import sys

LIBRARIES = [
    ("lumeth", "Lumeth"),
    ("lumeth_shared", "Lumeth, SharedTimer"),
    ("lumeth_target", "Lumeth, SharedTimer, a target per strand"),
    ("asio", "raw Asio"),
    ("boost_asio", "Boost.Asio"),
    ("libuv", "libuv"),
    ("libev", "libev"),
    ("libevent", "libevent"),
    # The restart workload again, each restart counting from now as
    # OneShotTimer::Restart does: the loop's cached time brought up to date
    # (one clock read) before each restart, in the same loop.
    ("libuv_now", "libuv, `uv_update_time` each"),
    ("libev_now", "libev, `ev_now_update` each"),
    ("libevent_now", "libevent, precise clock"),
]
LABELS = dict(LIBRARIES)
# Restart references only: their connections are the plain rows' own.
FROM_NOW = {"libuv_now", "libev_now", "libevent_now"}
SIZES = [1_000, 10_000, 100_000, 1_000_000]

WORKLOADS = [
    ("fire", "fire: N timings due at once"),
    ("timeouts", "timeouts: N timings 10 s out, each cancelled"),
    ("restart_round_robin", "restart: N idle timeouts, each to now + 10 s, round-robin"),
    ("restart_random", "restart: the same in random order"),
    ("threads_4x4", "4 loop + 4 starting threads, half cancelled (real time)"),
    ("strand_fire", "fire on strands: N timings due at once, a strand per 100"),
]


def measured(medians, workload, variants):
    """Those of `variants` ((variant, label) pairs) with a row of `workload`."""
    return [(v, label) for v, label in variants
            if any(k[0].split(" ×")[0] == f"loops_{workload}" and k[1] == v for k in medians)]


def get(medians, workload, variant, size=None):
    operation = f"loops_{workload}" + ("" if size is None else f" ×{size:,}")
    return medians.get((operation, variant, 1))


def ns(medians, workload, variant, size=None):
    entry = get(medians, workload, variant, size)
    return None if entry is None else entry["ns"]


def fmt(value, digits=1):
    if value is None:
        return "-"
    if value >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def verdict(ratio, limit):
    if ratio is None:
        return "-"
    return "met" if ratio <= limit else "**not met**"


def goals(medians):
    """One row per goal: at each N the ratio, with Lumeth's figure and the
    one it is measured against; and whether it is met at every N."""
    read = ns(medians, "floor_steady_read", "clock_gettime")
    lines = ["| goal | N = 1,000 | 10,000 | 100,000 | 1,000,000 | met |",
             "|---|---:|---:|---:|---:|---|"]

    def row(goal, limit, cells):
        """cells: [(lumeth, against)] per N (or one for a goal without N)."""
        texts, ratios = [], []
        for lumeth, against in cells:
            if lumeth is None or not against:
                texts.append("-")
                continue
            ratio = lumeth / against
            ratios.append(ratio)
            texts.append(f"{ratio:.2f}× ({fmt(lumeth)} / {fmt(against)})")
        texts += [""] * (4 - len(texts))
        if not ratios:
            met = "-"
        else:
            hits = sum(ratio <= limit for ratio in ratios)
            met = "met" if hits == len(ratios) else f"**not met** ({hits} of {len(ratios)})"
        lines.append(f"| {goal} | " + " | ".join(texts) + f" | {met} |")

    def per_size(workload, variant, against=None, mine="lumeth"):
        return [(ns(medians, workload, mine, size),
                 against(size) if against else ns(medians, workload, variant, size))
                for size in SIZES]

    row("fire ≤ 1.5× libev", 1.5, per_size("fire", "libev"))
    row("timeouts ≤ 2.5× libev (Lumeth runs the Cancelled handler; libev's stop none)", 2.5,
        per_size("timeouts", "libev"))
    # Restart, against two references: the sum of two rows measured apart
    # (libev's restart from its cached time, and a clock read), and the
    # restart from now measured as one loop (ev_now_update before each
    # ev_timer_again), where the clock read and the restart share the
    # machine as they do in a program.
    for workload, name in (("restart_round_robin", "round-robin"), ("restart_random", "random")):
        def floor(size, workload=workload):
            libev = ns(medians, workload, "libev", size)
            return None if libev is None or read is None else libev + read
        for mine, how in (("lumeth", ""), ("lumeth_shared", ", on a SharedTimer")):
            row(f"restart ({name}{how}) ≤ libev's `ev_timer_again` + one clock read "
                f"({fmt(read)} ns), the sum of two rows", 1.0,
                per_size(workload, None, floor, mine))
            row(f"restart ({name}{how}) ≤ libev's `ev_now_update` + `ev_timer_again`, "
                "measured in one loop", 1.0, per_size(workload, "libev_now", mine=mine))
    for mine, how in (("lumeth", ""), ("lumeth_shared", ", on a SharedTimer")):
        row(f"periodic{how} ≤ 1.5× libev, loop CPU per tick", 1.5,
            [(ns(medians, "periodic", mine), ns(medians, "periodic", "libev"))])
    for workload, _ in WORKLOADS[:4]:
        for variant in ("asio", "boost_asio"):
            row(f"{workload} ≤ 0.5× {LABELS[variant]}", 0.5, per_size(workload, variant))
    for variant in ("asio", "boost_asio"):
        row(f"periodic ≤ 0.5× {LABELS[variant]} (re-armed by hand)", 0.5,
            [(ns(medians, "periodic", "lumeth"), ns(medians, "periodic", variant))])
    row("4 + 4 threads, half cancelled, ≤ 0.25× raw Asio", 0.25,
        per_size("threads_4x4", "asio"))
    row("4 + 4 threads, half cancelled, ≤ 0.5× Boost.Asio", 0.5,
        per_size("threads_4x4", "boost_asio"))
    row("fire on strands (a dispatch target per strand) ≤ 0.5× raw Asio on the same strands",
        0.5, per_size("strand_fire", "asio", mine="lumeth_target"))
    for workload in ("fire", "timeouts"):
        cells = []
        for size in SIZES:
            entry = get(medians, workload, "lumeth", size)
            cells.append((None if entry is None else entry["heap"], 128.0))
        row(f"heap per pending timing ({workload}) ≤ 128 B", 1.0, cells)
    for mine, how in (("lumeth", ""), ("lumeth_shared", " on a SharedTimer")):
        cells = []
        for size in SIZES:
            entry = get(medians, "restart_round_robin", mine, size)
            cells.append((None if entry is None else entry["idle"], 256.0))
        row(f"heap per idle `OneShotTimer`{how} ≤ 256 B", 1.0, cells)
    row("`Start` through the core ≤ 1.15× the same handler by hand", 1.15,
        [(ns(medians, "start", "lumeth"), ns(medians, "start", "by_hand"))])
    return lines


def ratio(mine, against):
    return "-" if not mine or not against else f"{mine / against:.2f}×"


def workload_tables(medians):
    lines = []
    present = [(v, label) for v, label in LIBRARIES
               if any(k[1] == v for k in medians)]
    read = ns(medians, "floor_steady_read", "clock_gettime")
    for workload, title in WORKLOADS:
        if not any(k[0].startswith(f"loops_{workload} ") for k in medians):
            continue
        shown = measured(medians, workload, present)
        restart = workload.startswith("restart")
        lines.append(f"**{title}**, ns per timing" + (" (per restart)" if restart else "") + ":")
        lines.append("")
        # A restart's two references: libev's restart and a clock read
        # measured apart and added, and libev's restart from now measured
        # in one loop.
        extra = (["SharedTimer ÷ (libev + clock read)", "SharedTimer ÷ libev from now"]
                 if restart else [])
        lines.append("| N | " + " | ".join(label for _, label in shown) +
                     " | Lumeth ÷ libev | Lumeth ÷ raw Asio | " +
                     "".join(f"{title} | " for title in extra))
        lines.append("|---:|" + "---:|" * (len(shown) + 2 + len(extra)))
        for size in SIZES:
            values = {v: ns(medians, workload, v, size) for v, _ in shown}
            lumeth, libev = values.get("lumeth"), values.get("libev")
            cells = [ratio(lumeth, libev), ratio(lumeth, values.get("asio"))]
            if restart:
                shared = values.get("lumeth_shared")
                cells.append(ratio(shared, None if libev is None or read is None
                                   else libev + read))
                cells.append(ratio(shared, values.get("libev_now")))
            lines.append(f"| {size:,} | " + " | ".join(fmt(values[v]) for v, _ in shown) +
                         " | " + " | ".join(cells) + " |")
        lines.append("")
        lines.append(f"![{title}](loops_{workload}.png)")
        lines.append("")
    periodic = {v: get(medians, "periodic", v) for v, _ in present}
    shown = measured(medians, "periodic", present)
    if shown:
        lines.append("**periodic: 1,000 repeating 1 ms timers for 1 s**, the loop thread's "
                     "CPU per tick (Lumeth: `RepeatingTimer`; Asio and Boost.Asio re-armed by "
                     "hand; libuv, libev and libevent their own repeating timers):")
        lines.append("")
        lines.append("| | " + " | ".join(label for _, label in shown) + " |")
        lines.append("|---|" + "---:|" * len(shown))
        lines.append("| ns per tick | " + " | ".join(
            fmt(None if periodic[v] is None else periodic[v]["ns"]) for v, _ in shown) + " |")
        lines.append("| ticks in the run | " + " | ".join(
            "-" if periodic[v] is None else f"{periodic[v]['per']:,.0f}" for v, _ in shown) +
            " |")
        lines.append("")
        lines.append("![periodic](loops_periodic.png)")
        lines.append("")
    for field, workload, title in (
            ("heap", "fire", "Heap per pending timing, bytes (N timings due, as the C "
             "allocator counts it; the user's watchers and handles included)"),
            ("idle", "restart_round_robin", "Heap per idle connection's timeout, bytes "
             "(Lumeth: one `OneShotTimer` each, with a module timer of its own or on one "
             "`SharedTimer`)")):
        columns = [(v, label) for v, label in present if v not in FROM_NOW]
        lines.append(f"{title}:")
        lines.append("")
        lines.append("| N | " + " | ".join(label for _, label in columns) + " |")
        lines.append("|---:|" + "---:|" * len(columns))
        for size in SIZES:
            cells = []
            for v, _ in columns:
                entry = get(medians, workload, v, size)
                cells.append(fmt(None if entry is None else entry[field], 0))
            lines.append(f"| {size:,} | " + " | ".join(cells) + " |")
        lines.append("")
    lines.append("![heap](loops_heap.png)")
    lines.append("")
    return lines


def floor_table(medians):
    rows = [
        ("a steady clock read (`clock_gettime(CLOCK_MONOTONIC)`)", "floor_steady_read",
         "clock_gettime", [None]),
        ("malloc + free of 64 B, hot", "floor_malloc_free", "hot", [64]),
        ("malloc + free of 96 B, hot", "floor_malloc_free", "hot", [96]),
        ("N mallocs of 80 B, then N frees, per block", "floor_malloc_free", "batch", SIZES),
        ("a 64-byte type-erased handler (`std::function`) built, called, freed",
         "floor_handler", "std_function", [None]),
        ("FIFO unlink + append, round-robin", "floor_fifo", "round_robin", SIZES),
        ("FIFO unlink + append, random order", "floor_fifo", "random", SIZES),
        ("4-ary heap push + pop", "floor_heap4", "push_pop", SIZES),
        ("`Start` through the core (a timer that keeps the handler)", "start", "lumeth", [None]),
        ("the same two-callback handler built by hand", "start", "by_hand", [None]),
    ]
    lines = ["The floor on this machine, in the same run (ns per operation):", "",
             "| operation | N | ns |", "|---|---:|---:|"]
    for title, workload, variant, sizes in rows:
        for size in sizes:
            value = ns(medians, workload, variant, size)
            if value is None:
                continue
            where = "" if size is None or workload == "floor_malloc_free" and variant == "hot" \
                else f"{size:,}"
            lines.append(f"| {title} | {where} | {fmt(value)} |")
    lines.append("")
    return lines


def goal_line(medians, workload):
    """The goal of a workload against libev or raw Asio, as (label, points)."""
    read = ns(medians, "floor_steady_read", "clock_gettime")
    scales = {"fire": ("goal: 1.5× libev", "libev", 1.5, 0.0),
              "timeouts": ("goal: 2.5× libev", "libev", 2.5, 0.0),
              "restart_round_robin": ("libev + a clock read, the sum", "libev", 1.0, read),
              "restart_random": ("libev + a clock read, the sum", "libev", 1.0, read),
              "threads_4x4": ("goal: 0.25× raw Asio", "asio", 0.25, 0.0),
              "strand_fire": ("goal: 0.5× raw Asio", "asio", 0.5, 0.0)}
    if workload not in scales:
        return None
    label, variant, factor, add = scales[workload]
    points = [(size, ns(medians, workload, variant, size)) for size in SIZES]
    points = [(x, y * factor + (add or 0.0)) for x, y in points if y is not None]
    return (label, points) if points else None


def plots(medians, folder):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed (Debian: python3-matplotlib): no plots",
              file=sys.stderr)
        return
    styles = {"lumeth": ("o-", 2.5), "lumeth_shared": ("P-", 2.5), "lumeth_target": ("*-", 2.5),
              "asio": ("s--", 1.2), "boost_asio": ("D--", 1.2), "libuv": ("^:", 1.2),
              "libev": ("v-.", 1.2), "libevent": ("x:", 1.2), "libuv_now": ("^-", 1.2),
              "libev_now": ("v-", 1.6), "libevent_now": ("x-", 1.2)}
    present = [(v, label) for v, label in LIBRARIES if any(k[1] == v for k in medians)]
    for workload, title in WORKLOADS:
        figure, axis = plt.subplots(figsize=(6.5, 4.2))
        drawn = False
        for variant, label in present:
            points = [(size, ns(medians, workload, variant, size)) for size in SIZES]
            points = [(x, y) for x, y in points if y is not None]
            if not points:
                continue
            style, width = styles[variant]
            axis.plot([x for x, _ in points], [y for _, y in points], style,
                      linewidth=width, label=label.replace("`", ""))
            drawn = True
        if not drawn:
            plt.close(figure)
            continue
        goal = goal_line(medians, workload)
        if goal:
            label, points = goal
            axis.plot([x for x, _ in points], [y for _, y in points], color="grey",
                      linestyle=(0, (4, 3)), linewidth=1.0, label=label)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("N")
        axis.set_ylabel("ns per timing" + (" (restart)" if "restart" in workload else ""))
        axis.set_title(title, fontsize=10)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
        figure.tight_layout()
        figure.savefig(os.path.join(folder, f"loops_{workload}.png"), dpi=90)
        plt.close(figure)
    bars = [(label, ns(medians, "periodic", v)) for v, label in present]
    bars = [(label, value) for label, value in bars if value is not None]
    if bars:
        figure, axis = plt.subplots(figsize=(6.5, 3.6))
        axis.bar([label for label, _ in bars], [value for _, value in bars],
                 color=["C3" if label.startswith("Lumeth") else "C0" for label, _ in bars])
        axis.set_ylabel("loop CPU ns per tick")
        axis.set_title("periodic: 1,000 repeating 1 ms timers for 1 s", fontsize=10)
        axis.grid(True, axis="y", alpha=0.3)
        figure.tight_layout()
        figure.savefig(os.path.join(folder, "loops_periodic.png"), dpi=90)
        plt.close(figure)
    figure, axes = plt.subplots(1, 2, figsize=(11, 4))
    for axis, (field, workload, title) in zip(axes, (
            ("heap", "fire", "heap per pending timing"),
            ("idle", "restart_round_robin", "heap per idle connection's timeout"))):
        for variant, label in present:
            if variant in FROM_NOW:
                continue
            points = []
            for size in SIZES:
                entry = get(medians, workload, variant, size)
                if entry is not None and entry[field] is not None:
                    points.append((size, entry[field]))
            if points:
                style, width = styles[variant]
                axis.plot([x for x, _ in points], [y for _, y in points], style,
                          linewidth=width, label=label.replace("`", ""))
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("N")
        axis.set_ylabel("bytes")
        axis.set_title(title, fontsize=10)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(os.path.join(folder, "loops_heap.png"), dpi=90)
    plt.close(figure)


def section(context, medians, compiler, cpu, folder):
    lines = [f"Run of {context.get('date', '?')} on {cpu}, "
             f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
             f"{platform.system()} {platform.release()}, {compiler}.", ""]
    lines.append("Goals: Lumeth's median over the other's, measured side by side in this "
                 "run (in brackets: ns per timing, or bytes for the heap goals, over the "
                 "figure it is measured against):")
    lines.append("")
    lines.extend(goals(medians))
    lines.append("")
    lines.extend(workload_tables(medians))
    lines.extend(floor_table(medians))
    plots(medians, folder)
    return "\n".join(lines)
