#!/bin/sh
# Runs every libFuzzer target built in a fuzz build directory over its seed
# corpus (tests/fuzz/corpus/<name>, read only; new inputs go to the build
# directory) for a bounded time. Usage: run-fuzz.sh BUILD_DIR TOTAL_SECONDS
# [MIN_SECONDS_EACH]. The total is divided among the targets. Fails on the
# first target that finds a crash; the input is kept in BUILD_DIR/artifacts.
set -eu
build=$1
total=$2
min_each=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)

targets=$(ls "$build"/fuzz_* 2>/dev/null | grep -v '\.' || true)
n=$(echo "$targets" | grep -c . || true)
if [ "$n" -eq 0 ]; then
    echo "no fuzz targets built in $build"
    exit 1
fi
each=$((total / n))
[ "$each" -lt "$min_each" ] && each=$min_each
mkdir -p "$build/artifacts"
for t in $targets; do
    name=$(basename "$t")
    short=${name#fuzz_}
    work="$build/corpus/$short"
    mkdir -p "$work"
    seeds="$root/tests/fuzz/corpus/$short"
    [ -d "$seeds" ] || seeds=
    echo "== $name: ${each}s"
    nice -n 10 "$t" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name-" "$work" $seeds 2>"$build/$name.log" ||
        { tail -n 60 "$build/$name.log"; echo "$name found a fault (input in $build/artifacts)"; exit 1; }
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$name.log" | tr '\n' ' '
    echo
done
