#!/usr/bin/env bash
# A/B measurement of speed-up mechanisms, one at a time: for each NAME, a build
# without that mechanism (build-ledger-NAME, configured with
# -DTOLVANE_SPEEDUPS_OFF=NAME, RelWithDebInfo like `make build`) against the
# normal build, both in memory mode at 64 connections, in one run of
# bench/run.sh so that the two share the machine's noise. Every build is made
# before the first measurement, so a name the build does not know stops the
# script before any time is spent measuring.
#
# Usage: bench/ledger.sh NAME...   (names: TOLVANE_SPEEDUPS in CMakeLists.txt)
# Knobs: LEDGER_A_BUILD (the normal build's directory, build); bench/run.sh's
#        own (BENCH_RUNS, BENCH_DURATION, BENCH_QUICK, ...) pass through.
#
# Prints, per name, B over A (B: without the mechanism) for the median
# requests/s, server CPU per request and p99 latency, each with the range of
# the per-run ratios (runs paired by their number). A req/s ratio below 1 and
# CPU and p99 ratios above 1 are what the mechanism buys. Each run's full
# output is kept in build-ledger-NAME/bench.log.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
cd "$repo"

die() {
  echo "ledger: $*" >&2
  exit 1
}

[[ $# -gt 0 ]] || die "usage: bench/ledger.sh NAME... (the names of TOLVANE_SPEEDUPS in CMakeLists.txt)"
for name in "$@"; do
  [[ "$name" =~ ^[a-z0-9_]+$ ]] || die "not a speed-up name: $name"
done

a_build="${LEDGER_A_BUILD:-build}"
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
jobs="$(nproc)"

configure_and_build() {
  local dir="$1" off="$2"
  mkdir -p "$dir"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_SPEEDUPS_OFF="$off" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; die "configuring $dir failed"; }
  cmake --build "$dir" -j "$jobs" --target tolvane >/dev/null ||
    die "building $dir failed (cmake --build $dir --target tolvane shows why)"
}

echo "== building $a_build and one build per name =="
configure_and_build "$a_build" ""
for name in "$@"; do
  configure_and_build "build-ledger-$name" "$name"
done

# summarize <log>: from run.sh's per-run lines
#   "  tolvane    c=64   run 1: 123 req/s, p50 1.2 ms, p99 3.4 ms, ..., server CPU 56.7 us/request, ..."
# the B/A ratio of the medians of req/s, CPU per request and p99, each with
# the range of the per-run ratios.
summarize() {
  awk '
    function median(v, n,   i, j, t, s) {
      for (i = 1; i <= n; i++) s[i] = v[i]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) {
        t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
      return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
    }
    function field(after,   rest) {
      rest = substr($0, index($0, after) + length(after))
      return rest + 0
    }
    $1 ~ /^tolvane(-b)?$/ && $2 == "c=64" && $3 == "run" {
      side = $1 == "tolvane" ? "a" : "b"; run = $4 + 0
      rps[side, run] = field("run " run ": ")
      p99[side, run] = field("p99 ")
      cpu[side, run] = field("server CPU ")
      seen[side, run] = 1; if (run > runs) runs = run
    }
    function report(label, m,   na, nb, va, vb, r, q, lo, hi, n) {
      na = nb = n = 0
      for (r = 1; r <= runs; r++) {
        if (seen["a", r]) va[++na] = m["a", r]
        if (seen["b", r]) vb[++nb] = m["b", r]
        if (seen["a", r] && seen["b", r] && m["a", r] > 0) {
          q = m["b", r] / m["a", r]; if (n == 0 || q < lo) lo = q; if (n == 0 || q > hi) hi = q; n++ }
      }
      if (na == 0 || nb == 0 || median(va, na) <= 0) return sprintf("%s n/a", label)
      return sprintf("%s %.3f (per run %.3f-%.3f)", label, median(vb, nb) / median(va, na), lo, hi)
    }
    END {
      if (runs == 0) { print "no runs of tolvane and tolvane-b at c=64 found"; exit 1 }
      printf "%s   %s   %s\n", report("req/s B/A", rps), report("CPU/req B/A", cpu), report("p99 B/A", p99)
    }' "$1"
}

declare -a lines=()
for name in "$@"; do
  log="build-ledger-$name/bench.log"
  echo
  echo "== $name: $a_build/tolvane (A) against build-ledger-$name/tolvane (B, without $name) =="
  if ! BENCH_TARGETS="tolvane tolvane-b" BENCH_CONNECTIONS=64 \
    BENCH_B_BINARY="build-ledger-$name/tolvane" \
    "$here/run.sh" "$a_build/tolvane" 2>&1 | tee "$log"; then
    die "bench/run.sh failed for $name (see $log)"
  fi
  line="$(summarize "$log")" || die "$name: $line (see $log)"
  lines+=("$(printf '%-15s %s' "$name:" "$line")")
done

echo
echo "== ledger: B (without the mechanism) over A (with it), memory mode, c=64 =="
printf '%s\n' "${lines[@]}"
