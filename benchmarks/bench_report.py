"""The benchmark's results writer: the tables (this CPU's section of
results.md, the other CPUs' sections kept), the ratios they show, the
kernel comparison, and the plot (search.png).
"""

import statistics
from pathlib import Path

import numpy as np

from bench_cases import SEARCHES


COLUMNS = [name for name, *_ in SEARCHES] + ["one pass (cache)", "one pass (memory)", "OpenCV"]


def cpu_label():
    """The CPU a run measured, as results.md heads its tables: the name, the
    family and model (a virtual machine's name may say no more than the
    vendor's brand), the caches a core sees and whether AVX-512 is there."""
    info = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            info.setdefault(key.strip(), value.strip())
            if not line.strip():
                break
    except OSError:
        return "an unknown CPU"
    cache = []
    for index, level in (("index2", "L2 a core"), ("index3", "L3")):
        try:
            kib = int(Path(f"/sys/devices/system/cpu/cpu0/cache/{index}/size").read_text().strip().rstrip("K"))
            cache.append(f"{kib // 1024} MiB {level}" if kib % 1024 == 0 else f"{kib} KiB {level}")
        except (OSError, ValueError):
            pass
    flags = info.get("flags", "").split()
    vector = "AVX-512" if "avx512f" in flags else "AVX2, no AVX-512" if "avx2" in flags else "no AVX2"
    return (f"{info.get('model name', 'unknown')} (family {info.get('cpu family', '?')}, "
            f"model {info.get('model', '?')}; {', '.join(cache + [vector])})")


def keep_other_cpus(path, heading, section):
    """results.md with this CPU's section replaced (or added) and every other
    CPU's kept as it was."""
    head = ("# Benchmark results\n\nProduced by `scripts/bench` (benchmarks/bench_search.py), one section "
            "per CPU measured; plot (the latest run): [search.png](search.png). How the figures are "
            "taken, and which kernel runs by default: [docs/benchmarks.md](../docs/benchmarks.md).\n")
    sections = []
    if path.exists():
        current = None
        for line in path.read_text().splitlines(keepends=True):
            if line.startswith("## "):
                current = [line]
                sections.append(current)
            elif current is not None:
                current.append(line)
    body = ["".join(lines).rstrip("\n") + "\n" for lines in sections]
    mine = [i for i, lines in enumerate(sections) if lines[0].strip() == heading]
    if mine:
        body[mine[0]] = section
    else:
        body.insert(0, section)
    return head + "\n" + "\n".join(body)


def ms(seconds):
    v = seconds * 1000
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def ratios(row):
    """Each search over the one pass timed in turn with it (the fastest one
    pass of the case where a row has no such pairs)."""
    return {name: row[name] / row.get("one pass beside " + name, row["one pass (cache)"])
            for name, *_ in SEARCHES}


def worst_ratio(row):
    return max(ratios(row).values())


def opencv_ratio(row):
    return row["OpenCV"] / statistics.median(row[name] for name, *_ in SEARCHES if name.startswith("find"))


def format_row(row):
    cells = [row["case"], row["needle"]] + [ms(row[c]) for c in COLUMNS]
    cells += [f"{worst_ratio(row):.2f}x", f"{opencv_ratio(row):.0f}x"]
    return "| " + " | ".join(cells) + " |"


def table(rows):
    head = ["screen", "needle"] + COLUMNS + ["slowest search / one pass (cache)",
                                             "OpenCV / find (median of four)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += [format_row(r) for r in rows]
    return "\n".join(lines)


def kernel_report(kt):
    names = list(kt)
    by_case = {}
    for name in names:
        for row in kt[name]:
            by_case.setdefault((row["case"], row["needle"]), {})[name] = row
    lines = ["## Slowest search / one pass (cache), by search kernel", "",
             "Each kernel forced in its own process (`MELVORA_CORE_KERNEL`), every case; "
             "`scalar`, the plain reference scan, only on two cases.", "",
             "| screen | needle | " + " | ".join(names) + " |", "|" + "---|" * (len(names) + 2)]
    for (case, needle), rows in by_case.items():
        cells = [f"{worst_ratio(rows[n]):.2f}x" if n in rows else "" for n in names]
        lines.append(f"| {case} | {needle} | " + " | ".join(cells) + " |")
    worst = [max((worst_ratio(r) for r in kt[n]), default=0) for n in names]
    lines.append("| **worst** | | " + " | ".join(f"**{w:.2f}x**" for w in worst) + " |")
    for name in names:
        for row in kt[name]:
            for problem in row["problems"]:
                lines.append(f"- Unexpected result on {name}: {problem}.")
    if "avx2" in kt and "avx512" in kt:
        lines += ["", "## avx512 / avx2 time, by search (median and range over the cases)", "",
                  "| search | median | least | most |", "|---|---|---|---|"]
        pairs = {(r["case"], r["needle"]): r for r in kt["avx2"]}
        for name, *_ in SEARCHES:
            q = sorted(r[name] / pairs[(r["case"], r["needle"])][name] for r in kt["avx512"]
                       if (r["case"], r["needle"]) in pairs)
            lines.append(f"| {name} | {statistics.median(q):.2f} | {q[0]:.2f} | {q[-1]:.2f} |")
    return lines


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r['case'].replace(' ', chr(10), 1)}\n{r['needle']}" for r in rows]
    x = np.arange(len(rows))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(max(12, 0.55 * len(rows)), 10), sharex=True)
    width = 0.8 / len(SEARCHES)
    for i, (name, *_) in enumerate(SEARCHES):
        top.bar(x + i * width - 0.4 + width / 2, [ratios(r)[name] for r in rows], width, label=name)
    top.axhline(2, color="black", linewidth=1, linestyle="--", label="2x one pass")
    top.axhline(1, color="grey", linewidth=1)
    top.set_ylabel("time / one pass over the haystack (cache)")
    top.set_title("melvora_core search: each search relative to one pass (fastest run, warm data)")
    top.legend(fontsize=8, ncol=4)
    top.grid(axis="y", alpha=0.3)
    for name, key in (("slowest search", None), ("one pass (cache)", "one pass (cache)"),
                      ("one pass (memory)", "one pass (memory)"), ("OpenCV matchTemplate", "OpenCV")):
        values = [max(r[n] for n, *_ in SEARCHES) if key is None else r[key] for r in rows]
        bottom.plot(x, [v * 1000 for v in values], marker="o", linestyle="", label=name)
    bottom.set_yscale("log")
    bottom.set_ylabel("milliseconds (log scale)")
    bottom.set_xticks(x)
    bottom.set_xticklabels(labels, fontsize=6, rotation=90)
    bottom.legend(fontsize=8, ncol=4)
    bottom.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
