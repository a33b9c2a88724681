# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- e) Google Benchmark executables ----------------------------------------------------------
{
  echo "## e) Google Benchmark executables"
  echo
} >>"$R"
if [ ${#gbench[@]} -eq 0 ]; then
  echo "None built (libbenchmark-dev missing?)." >>"$R"
fi
for b in "${gbench[@]}"; do
  log "e) $b"
  {
    echo
    echo "### $b (--benchmark_min_time=$MIN_TIME)"
    echo
    echo '```'
    timeout 600 "$BUILD/$b" --benchmark_min_time="$MIN_TIME" 2>&1 | grep -v '^\*\*\*' || echo "(failed)"
    echo '```'
  } >>"$R"
done
echo >>"$R"
