#!/usr/bin/env bash
# Installs everything the project needs and runs every test. Variants:
#   main        Python 3.11: `pip install .` into .venv/3.11 (the real packaging), the C++ unit tests (ctest),
#               then the whole pytest suite against the installed package
#   py3.X       every other interpreter present among 3.10, 3.12, 3.13: build the module in build/py3.X and run
#               the whole test suite against it
#   debug       Python 3.11, Debug build: no NDEBUG, so pybind11 checks the GIL on every reference count change
#   asan        Python 3.11, AddressSanitizer build, preloaded into the ordinary interpreter
#
# Environment:
#   SORVEX_TEST_QUICK=1   run the main variant only (ignored when CI=true)
# Arguments replace `tests/python` in the main pytest run, e.g.
#   SORVEX_TEST_QUICK=1 bash scripts/test.sh tests/python/shared -k bus
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd -P)

# Debian packages the builds and the tests need.
APT_PACKAGES=(g++ libgtest-dev libsqlite3-dev libssl-dev redis-server)

MAIN_PYTHON=3.11
# ensure_llama_wheel, pip_find_links, install_demo_models
source scripts/models.sh
OTHER_PYTHONS=(3.10 3.12 3.13)
VARIANT_TESTS=(tests/python)

quick=${SORVEX_TEST_QUICK:-0}
[[ ${CI:-} == true ]] && quick=0

# ---- bookkeeping: section headers, step timings, test totals -------------------------------------------------

step_lines=()
current_step="start"
step_start=$SECONDS
declare -A totals=([passed]=0 [failed]=0 [skipped]=0)
step_result=""

# run_step TITLE COMMAND...: prints a header, runs the command, records how long it took.
run_step() {
  local title=$1
  shift
  current_step=$title
  step_start=$SECONDS
  step_result=""
  printf '\n==================== %s ====================\n' "$title"
  "$@"
  step_lines+=("$(printf '%6ss  %s%s' $((SECONDS - step_start)) "$title" "${step_result:+  ($step_result)}")")
}

# The timing table, then the totals (or the failed step) as the last line.
on_exit() {
  local rc=$?
  printf '\n==================== summary ====================\n'
  ((${#step_lines[@]} == 0)) || printf '%s\n' "${step_lines[@]}"
  if ((rc != 0)); then
    printf '%6ss  %s  (FAILED)\n' $((SECONDS - step_start)) "$current_step"
    echo "scripts/test.sh: FAILED in step \"$current_step\" (exit $rc)"
    return
  fi
  ((quick == 0)) || echo "SORVEX_TEST_QUICK=1: main variant only"
  echo "total: ${totals[passed]} passed, ${totals[failed]} failed, ${totals[skipped]} skipped"
}
trap on_exit EXIT

# Adds the counts of a pytest or ctest summary line to the totals.
count() {
  local line=$1 kind n
  for kind in passed failed skipped; do
    n=$(grep -oE "[0-9]+ $kind" <<<"$line" | grep -oE '^[0-9]+' || true)
    totals[$kind]=$((totals[$kind] + ${n:-0}))
  done
}

# run_pytest ALLOW_EMPTY COMMAND...: runs pytest and counts its results. Exit code 5 (no tests collected) is a
# failure unless ALLOW_EMPTY is 1.
run_pytest() {
  local allow_empty=$1 log rc=0 summary
  shift
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || rc=$?
  summary=$(tail -n 1 "$log" | sed -E 's/^=+ //; s/ in [0-9.]+s.*$//')
  rm -f "$log"
  if ((rc == 5 && allow_empty == 1)); then
    step_result="no tests collected: skipped"
    return 0
  fi
  if ((rc == 5)); then echo "pytest collected no tests: the main run must run tests" >&2; fi
  ((rc == 0)) || return "$rc"
  step_result=$summary
  count "$summary"
}

# run_ctest BUILD_DIR VENV: runs the C++ unit tests of a build and counts them.
run_ctest() {
  local log summary
  log=$(mktemp)
  "$2/bin/ctest" --test-dir "$1" --output-on-failure --no-tests=error -j "$(nproc)" 2>&1 | tee "$log"
  summary=$(grep -E '% tests passed.* out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  local total=${summary##* }
  step_result="$total passed"
  count "$total passed"
}

# ---- setup ------------------------------------------------------------------------------------------------------

install_apt_packages() {
  local pkg missing=() sudo=""
  ((EUID == 0)) || sudo=sudo
  for pkg in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  if ((${#missing[@]} == 0)); then
    echo "all present: ${APT_PACKAGES[*]}"
    return
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The interpreter for version X.Y: pyenv's, else one on PATH; prints nothing when there is none.
find_python() {
  local p
  for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python "$(command -v "python$1" || true)"; do
    if [[ -x $p ]] && "$p" -c 'import sys' 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

# Creates .venv/X.Y if missing and installs the pinned packages whenever requirements/test.txt has changed since
# the last install into it.
make_venv() {
  local venv=$root/.venv/$1
  if [[ ! -x $venv/bin/python ]]; then
    "$(find_python "$1")" -m venv "$venv"
  fi
  if cmp -s requirements/test.txt "$venv/.installed-requirements"; then
    echo "$venv is up to date with requirements/test.txt"
  else
    # llama-cpp-python ships as source only: pip takes the wheel built once per machine from the cache.
    ensure_llama_wheel "$venv/bin/python"
    "$venv/bin/pip" install -q "$(pip_find_links)" -r requirements/test.txt
    cp requirements/test.txt "$venv/.installed-requirements"
  fi
  # The local-model runtimes (torch: a CPU wheel for the main interpreter only); their tests carry the
  # pytest marker `torch` and skip where torch is absent.
  if [[ $1 == "$MAIN_PYTHON" ]]; then
    if cmp -s requirements/models.txt "$venv/.installed-models"; then
      echo "$venv is up to date with requirements/models.txt"
    else
      "$venv/bin/pip" install -q -r requirements/models.txt
      install_demo_models "$venv"
      cp requirements/models.txt "$venv/.installed-models"
    fi
  fi
  "$venv/bin/python" --version
}

# pyproject.toml's build-system.requires names pybind11 and scikit-build-core again; keep it in step.
check_build_pins() {
  local pin
  for pin in $(grep -oE '^(pybind11|scikit-build-core)==[^ ;]+' requirements/test.txt); do
    grep -qF "\"$pin\"" pyproject.toml || {
      echo "pyproject.toml [build-system] requires must pin $pin, as requirements/test.txt does" >&2
      return 1
    }
  done
  echo "pyproject.toml and requirements/test.txt pin the same build tools"
}

# check_import EXPECTED_DIR COMMAND...: fails unless `import sorvex` under COMMAND (a python) loads the module
# from EXPECTED_DIR. Runs from / so that nothing in the work tree can shadow it.
check_import() {
  local expected=$1 where
  shift
  where=$(cd / && "$@" -c 'import sorvex; print(sorvex.__file__)')
  echo "sorvex is imported from $where"
  [[ $where == "$expected"/* ]] || {
    echo "expected it from $expected" >&2
    return 1
  }
}

# cmake_build VENV BUILD_DIR CMAKE_ARGS...: configures and builds with the venv's Python, pybind11, cmake, ninja.
cmake_build() {
  local venv=$1 dir=$2
  shift 2
  "$venv/bin/cmake" -S . -B "$dir" -G Ninja -Wno-unused-cli \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    "$@"
  "$venv/bin/cmake" --build "$dir"
}

# variant_tests VENV BUILD_DIR [VAR=VALUE...]: the test suite against the module in BUILD_DIR, with
# the given environment. Folders with no tests yet are skipped.
variant_tests() {
  local venv=$1 dir=$2 p paths=()
  shift 2
  for p in "${VARIANT_TESTS[@]}"; do
    [[ -d $p ]] && paths+=("$p")
  done
  if ((${#paths[@]} == 0)); then
    step_result="no test folders yet: skipped"
    return
  fi
  check_import "$root/$dir" env "$@" PYTHONPATH="$root/$dir" "$venv/bin/python"
  # --capture=sys leaves file descriptor 2 alone, so what native code writes there just before it aborts
  # (an ASan report, a failed pybind11 GIL check) reaches the log.
  run_pytest 1 env "$@" PYTHONPATH="$root/$dir" "$venv/bin/pytest" --capture=sys "${paths[@]}"
}

# ---- main variant: Python 3.11, the installed package -----------------------------------------------------------

main_venv=$root/.venv/$MAIN_PYTHON
main_site=$main_venv/lib/python$MAIN_PYTHON/site-packages

main_install() {
  check_build_pins
  # Its own build folder: scripts/quickstart.sh builds with isolation in pyproject's default one, whose cache
  # names a temporary pybind11, and sharing it would rebuild everything on each switch.
  "$main_venv/bin/pip" install --no-build-isolation --config-settings=build-dir=build/pip-py$MAIN_PYTHON .
  check_import "$main_site" "$main_venv/bin/python"
}

main_pytest() {
  local args=("$@")
  ((${#args[@]})) || args=(tests/python)
  run_pytest 0 "$main_venv/bin/pytest" "${args[@]}"
}

# ---- run ----------------------------------------------------------------------------------------------------------

run_step "apt packages" install_apt_packages

current_step="find Python $MAIN_PYTHON"
[[ -n $(find_python "$MAIN_PYTHON") ]] || {
  echo "Python $MAIN_PYTHON is required for the main variant" >&2
  exit 1
}
run_step "venv $MAIN_PYTHON" make_venv "$MAIN_PYTHON"
run_step "main: pip install ." main_install
run_step "main: build C++ tests" cmake_build "$main_venv" build/cpp -DSORVEX_BUILD_MODULE=OFF -DSORVEX_BUILD_TESTS=ON
run_step "main: C++ tests (ctest)" run_ctest build/cpp "$main_venv"
run_step "main: pytest ${*:-tests/python}" main_pytest "$@"

if ((quick == 0)); then
  for v in "${OTHER_PYTHONS[@]}"; do
    if [[ -z $(find_python "$v") ]]; then
      step_lines+=("$(printf '%6s   %s' - "py$v: not installed, skipped")")
      continue
    fi
    run_step "venv $v" make_venv "$v"
    run_step "py$v: build" cmake_build "$root/.venv/$v" "build/py$v"
    run_step "py$v: tests" variant_tests "$root/.venv/$v" "build/py$v"
  done

  run_step "debug: build" cmake_build "$main_venv" build/py3.11-debug \
    -DCMAKE_BUILD_TYPE=Debug -DSORVEX_BUILD_TESTS=ON
  run_step "debug: C++ tests (ctest)" run_ctest build/py3.11-debug "$main_venv"
  run_step "debug: tests" variant_tests "$main_venv" build/py3.11-debug

  # The interpreter is not built with ASan, so the runtime is preloaded, and libstdc++ with it: the interpreter
  # does not link libstdc++, and ASan finds the C++ throw it intercepts only if libstdc++ is there when it starts.
  # Leak checks are off for Python (the interpreter keeps memory until exit by design); PYTHONMALLOC=malloc hands
  # every object allocation to ASan, so a use of a freed Python object from C++ is caught.
  current_step="asan: runtime libraries"
  asan_libs="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  for lib in $asan_libs; do
    [[ -f $lib ]] || { echo "g++ has no $lib" >&2; exit 1; }
  done
  asan_env=(LD_PRELOAD="$asan_libs" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 PYTHONMALLOC=malloc)
  # -O1 with line tables only: optimised code still instrumented, readable reports, and a build that costs
  # about 60% of the -O2 -g one.
  run_step "asan: build" cmake_build "$main_venv" build/py3.11-asan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DSORVEX_SANITIZE=address -DSORVEX_BUILD_TESTS=ON
  run_step "asan: C++ tests (ctest)" run_ctest build/py3.11-asan "$main_venv"
  run_step "asan: tests" variant_tests "$main_venv" build/py3.11-asan "${asan_env[@]}"
fi

