# Sourced by the benchmarks that run on a store holding a year of readings:
# points HOME and QUELM_HOME into $work and writes the store there once
# (delete $work to regenerate). Needs $work and $build set.
mkdir -p "$work/home" "$work/data"
export HOME="$work/home" QUELM_HOME="$work/data"
unset XDG_DATA_HOME
if [[ ! -f "$work/data/quelm.db" ]]; then
  echo "writing a year of readings to $work/data/quelm.db ..."
  "$build/bench/gen_year_store" "$work/data/quelm.db"
fi
