#!/usr/bin/env python3
"""The one table of `make bench`: every ratio beside its goal.

Usage: summary.py RUN_DIR [RUN_DIR...]

Each RUN_DIR holds the JSON output (--benchmark_out) of one run of the
benchmark programs. With one run, a value is that run's (the median of its
interleaved rounds) and the spread is the range of its rounds; with several,
a value is the median of the runs and the spread their range.
"""
import glob
import json
import os
import statistics
import sys

# (group, label, benchmark name prefix, counter, goal, kind)
# kind: "min" (at least the goal), "max" (at most), "info" (no goal).
# A counter of None takes the benchmark's time per iteration (ms).
ROWS = [
    ("a", "engine vs minimal peer, clear 1 KiB Flash-sized", "BM_ClearVsPeer/", "ratio", 0.9, "min"),
    ("b", "engine vs quillon-vmp, clear 1 KiB Flash upload", "BM_ClearVsSimulator/", "ratio", 0.5, "min"),
    ("c", "engine vs minimal peer, AES-GCM 2 KiB Flash-sized", "BM_EncryptedVsPeer/", "ratio", 0.9, "min"),
    ("c", "engine vs quillon-vmp, AES-GCM 2 KiB Flash upload", "BM_EncryptedVsSimulator/", "ratio", 0.9, "min"),
    ("d", "64 MiB FlashImage upload, clear (generation 4)", "BM_FlashUploadClearGen4/", "ratio", 0.5, "min"),
    ("d", "64 MiB FlashImage upload, AES-GCM (generation 5)", "BM_FlashUploadEncryptedGen5/", "ratio", 0.9, "min"),
    ("threads", "1 thread on its channel vs 1 ping-pong client", "BM_ThreadsVsPeer/1/", "ratio", None, "info"),
    ("threads", "2 threads, own channels, vs 2 clients", "BM_ThreadsVsPeer/2/", "ratio", None, "info"),
    ("threads", "4 threads, own channels, vs 4 clients", "BM_ThreadsVsPeer/4/", "ratio", None, "info"),
    ("threads", "8 threads, own channels, vs 8 clients", "BM_ThreadsVsPeer/8/", "ratio", None, "info"),
    ("threads", "16 threads, own channels, vs 16 clients", "BM_ThreadsVsPeer/16/", "ratio", None, "info"),
    # No collapse: the ratio at N threads beside the ratio at 1 (the same run),
    # so what the transport itself loses with more threads does not count.
    ("threads", "no collapse: 2 threads' ratio / 1 thread's", "BM_ThreadsVsPeer/2/", "scaled", 0.9, "min"),
    ("threads", "no collapse: 4 threads' ratio / 1 thread's", "BM_ThreadsVsPeer/4/", "scaled", 0.9, "min"),
    ("threads", "no collapse: 8 threads' ratio / 1 thread's", "BM_ThreadsVsPeer/8/", "scaled", 0.9, "min"),
    ("threads", "no collapse: 16 threads' ratio / 1 thread's", "BM_ThreadsVsPeer/16/", "scaled", 0.9, "min"),
    ("allocs", "heap allocations per exchange, clear", "BM_ClearVsPeer/", "allocs", 0, "max"),
    ("allocs", "heap allocations per exchange, AES-GCM", "BM_EncryptedVsPeer/", "allocs", 0, "max"),
    ("allocs", "heap allocations per exchange, uploads to quillon-vmp", "BM_ClearVsSimulator/", "allocs", 0, "max"),
    ("allocs", "VUZA GetStatus execute (allocations)", "BM_Execute<VUZA::CMD::GetStatus>", "allocs", 0, "max"),
    ("allocs", "VUZA inventory execute (allocations)", "BM_Execute<VUZA::CMD::QuillonInventory>", "allocs", 0, "max"),
    ("allocs", "VUZA APML execute (allocations)", "BM_Execute<VUZA::CMD::APML>", "allocs", 0, "max"),
    ("info", "transport alone: 3-message vs 2-message ping-pong", "BM_TransportMessages/", "ratio", None, "info"),
    ("info", "engine exchanges/s, clear, minimal peer", "BM_ClearVsPeer/", "engine_per_s", None, "info"),
    ("info", "ping-pong round trips/s, clear", "BM_ClearVsPeer/", "base_per_s", None, "info"),
    ("info", "CPU us/exchange: engine process, clear", "BM_ClearVsPeer/", "engine_cpu_us", None, "info"),
    ("info", "CPU us/exchange: ping-pong client, clear", "BM_ClearVsPeer/", "base_cpu_us", None, "info"),
    ("info", "CPU us/exchange: minimal peer (for the engine)", "BM_ClearVsPeer/", "peer_cpu_us", None, "info"),
    ("info", "CPU us/exchange: quillon-vmp, clear upload", "BM_ClearVsSimulator/", "peer_cpu_us", None, "info"),
    ("info", "CPU us/exchange: engine process, AES-GCM", "BM_EncryptedVsPeer/", "engine_cpu_us", None, "info"),
    ("info", "CPU us/exchange: GCM ping-pong client", "BM_EncryptedVsPeer/", "base_cpu_us", None, "info"),
    ("info", "CPU us/exchange: quillon-vmp, AES-GCM upload", "BM_EncryptedVsSimulator/", "peer_cpu_us", None, "info"),
    ("info", "upload MB/s, clear (generation 4)", "BM_FlashUploadClearGen4/", "MBps", None, "info"),
    ("info", "upload MB/s, AES-GCM (generation 5)", "BM_FlashUploadEncryptedGen5/", "MBps", None, "info"),
    ("info", "64 MiB package: plain read (ms)", "BM_PlainRead", None, None, "info"),
    ("info", "64 MiB package: load and parse (ms)", "BM_LoadAndParse", None, None, "info"),
]


NOTES = set()


def load_run(directory):
    """Benchmark entries of one run by name."""
    entries = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        context = data.get("context", {})
        if "pinning" in context:
            NOTES.add(context["pinning"])
        if context.get("library_build_type") == "debug":
            NOTES.add("Google Benchmark library built as debug")
        for b in data.get("benchmarks", []):
            entries[b["name"]] = b
    return entries


def find(entries, prefix):
    for name, b in entries.items():
        if name == prefix or name.startswith(prefix) and (prefix.endswith("/") or name[len(prefix)] == "/"):
            return b
    return None


def value_of(entry, counter, run=None):
    if entry is None or entry.get("error_occurred"):
        return None
    if counter == "scaled":
        one = find(run or {}, "BM_ThreadsVsPeer/1/")
        base = value_of(one, "ratio")
        v = value_of(entry, "ratio")
        return v / base if v is not None and base else None
    if counter is None:
        ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry.get("time_unit", "ns")]
        return entry["real_time"] * ms
    v = entry.get(counter)
    return float(v) if v is not None else None


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return "%.0f" % v
    if abs(v) >= 100:
        return "%.1f" % v
    return "%.2f" % v


def main(argv):
    dirs = [d for d in argv[1:] if os.path.isdir(d)]
    if not dirs:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = [load_run(d) for d in dirs]
    lines = []
    met = total = 0
    for group, label, prefix, counter, goal, kind in ROWS:
        values, errors, spread = [], [], None
        for run in runs:
            entry = find(run, prefix)
            if entry is not None and entry.get("error_occurred"):
                errors.append(entry.get("error_message", "error"))
            v = value_of(entry, counter, run)
            if v is not None:
                values.append(v)
        if not values and not errors:
            continue  # that benchmark was not built or not run
        value = statistics.median(values) if values else None
        if len(values) > 1:
            spread = "%s-%s" % (fmt(min(values)), fmt(max(values)))
        elif values and counter == "ratio":
            entry = find(runs[0], prefix) or {}
            lo, hi = entry.get("ratio_min"), entry.get("ratio_max")
            if lo is not None and hi is not None:
                spread = "%s-%s" % (fmt(lo), fmt(hi))
        if kind == "info":
            goal_text, verdict = "", ""
        else:
            total += 1
            ok = value is not None and (value >= goal if kind == "min" else value <= goal + 1e-9)
            met += ok
            goal_text = (">= %.2f" % goal) if kind == "min" else ("%g" % goal)
            verdict = "met" if ok else "NOT MET"
        shown = fmt(value) if value is not None else "error: " + errors[0]
        lines.append((group, label, shown, spread or "", goal_text, verdict))
    head = ("", "Measured", "Value", "Spread", "Goal", "")
    widths = [max(len(str(r[i])) for r in lines + [head]) for i in range(6)]
    def row(r):
        return "  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w) if i < 5 else str(c)
                         for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    runs_text = "%d run%s" % (len(runs), "" if len(runs) == 1 else "s")
    spread_text = "range of the runs" if len(runs) > 1 else "range of the interleaved rounds"
    print("Benchmarks (%s; value: median, spread: %s; ratio = engine rate / baseline rate)" %
          (runs_text, spread_text))
    for note in sorted(NOTES):
        print("  " + note)
    print(row(head))
    print(row(tuple("-" * w for w in widths)))
    for r in lines:
        print(row(r))
    print("Goals met: %d of %d" % (met, total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
