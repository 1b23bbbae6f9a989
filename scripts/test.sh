#!/usr/bin/env bash
# Installs everything the project needs and runs every test. Variants:
#   main        Python 3.11: lint (ruff), `pip install .` into .venv/3.11 (the real packaging, with the C++ unit
#               tests built in the same folder), the stubs against the build and `mypy --strict`, ctest, then
#               the whole pytest suite against the installed package, torch-backed tests included
#   py3.X       every other interpreter present among 3.10, 3.12, 3.13: build the module in build/py3.X (-O1,
#               which compiles faster than -O3 and tests the same code) and run the suite against it, without
#               the torch-backed tests (-m "not torch")
#   debug-asan  Python 3.11, one build for two kinds of checks: AddressSanitizer (its runtime preloaded into the
#               ordinary interpreter) and no NDEBUG, so pybind11 checks the GIL on every reference count change;
#               the C++ unit tests, then the suite without the torch-backed tests. Configured and built with the
#               oldest CMake the package declares (requirements/cmake-oldest.txt, in .venv/cmake-oldest), while
#               the main variant's pip install uses the newest: every CMake in between must build it too
# The plan for two cores, two lanes: the other interpreters' venvs are made in the background from the start;
# once the main build is done, the background lane builds the other variants one after another, then runs the
# debug-asan checks and then the last other interpreter's suite, while the foreground runs the main suite and
# then the other interpreters' suites. The
# llama.cpp wheel (one py3 build for every interpreter) is built once per machine into ~/.cache/sorvex/wheels,
# in the background.
#
# Environment:
#   SORVEX_TEST_QUICK=1   run the main variant only (ignored when CI=true)
#   SORVEX_LLAMA_WHEEL=1  build the llama.cpp wheel even when no requirements file names llama-cpp-python yet
#                         (=0: never); pip installs it from the cache in place of a source build
# Arguments replace `tests/python` in the main pytest run, e.g.
#   SORVEX_TEST_QUICK=1 bash scripts/test.sh tests/python/shared -k bus
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd -P)

# Debian packages the builds and the tests need.
APT_PACKAGES=(g++ libgtest-dev libsqlite3-dev libssl-dev redis-server)

MAIN_PYTHON=3.11
OTHER_PYTHONS=(3.10 3.12 3.13)
VARIANT_TESTS=(tests/python)
# Torch wheels for the CPU exist for 3.11 only: every variant but main leaves those tests out.
VARIANT_PYTEST_ARGS=(-m "not torch")

# Requirements: test.txt goes into every venv; lint.txt (ruff, mypy) and models.txt (torch and the libraries
# on it) into the main one only.
MAIN_REQUIREMENTS=(requirements/test.txt requirements/lint.txt requirements/models.txt)
OTHER_REQUIREMENTS=(requirements/test.txt)
# The oldest CMake the package declares, in a venv of its own (made with the main interpreter): the debug-asan
# build uses it.
OLDEST_CMAKE_REQUIREMENTS=(requirements/cmake-oldest.txt)
oldest_cmake_venv=$root/.venv/cmake-oldest

# Wheels built here once and reused by every checkout and interpreter of this machine.
WHEEL_CACHE=${SORVEX_WHEEL_CACHE:-$HOME/.cache/sorvex/wheels}
LLAMA_DEFAULT_PIN="llama-cpp-python==0.3.38"
# ensure_llama_wheel: the llama.cpp wheel cache shared with scripts/quickstart.sh
source scripts/models.sh
LOG_DIR=$root/build/logs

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
  stop_background
  printf '\n==================== summary ====================\n'
  ((${#step_lines[@]} == 0)) || printf '%s\n' "${step_lines[@]}"
  if ((rc != 0)); then
    printf '%6ss  %s  (FAILED)\n' $((SECONDS - step_start)) "$current_step"
    echo "scripts/test.sh: FAILED in step \"$current_step\" (exit $rc)"
    return
  fi
  printf '%6ss  whole run\n' "$SECONDS"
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
  # pytest's closing line, which need not be the log's last: a library's C threads may still write to stderr
  # while the interpreter exits.
  summary=$(grep -E '(passed|failed|skipped|deselected|errors?|no tests ran)[^=]* in [0-9.]+s' "$log" | tail -n 1 |
    sed -E 's/^=+ //; s/ in [0-9.]+s.*$//')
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

# ---- background jobs: started early, awaited by the step that needs them ------------------------------------
# Each job writes its output to build/logs/NAME.log and, when it ends, "EXIT-CODE SECONDS" to NAME.rc, so any
# step (or another job) can wait for it; the awaiting step prints the log.

background_pids=()

# background NAME COMMAND...: runs the command (a function of this script) in the background.
background() {
  local name=$1
  shift
  mkdir -p "$LOG_DIR"
  rm -f "$LOG_DIR/$name.rc" "$LOG_DIR/$name.log" "$LOG_DIR/$name.summary"
  : >"$LOG_DIR/$name.started"
  (
    set +e
    job_name=$name
    started=$SECONDS
    (
      set -e
      "$@"
    ) >"$LOG_DIR/$name.log" 2>&1 </dev/null
    rc=$?
    echo "$rc $((SECONDS - started))" >"$LOG_DIR/$name.rc.part"
    mv "$LOG_DIR/$name.rc.part" "$LOG_DIR/$name.rc"
  ) &
  background_pids+=($!)
  echo "started in the background: $name (log: build/logs/$name.log)"
}

# wait_for NAME: waits until the job has ended; returns its exit code. Sets waited_seconds to how long it ran.
wait_for() {
  local rc
  if [[ ! -f $LOG_DIR/$1.started ]]; then
    echo "scripts/test.sh: no background job named $1 was started" >&2
    waited_seconds=0
    return 1
  fi
  until [[ -f $LOG_DIR/$1.rc ]]; do sleep 1; done
  read -r rc waited_seconds <"$LOG_DIR/$1.rc"
  return "$rc"
}

# await NAME: waits for the job, prints its log and fails as it failed. A job that ran tests left their summary
# lines in NAME.summary: they are counted here and make the step's result.
await() {
  local rc=0 line
  wait_for "$1" || rc=$?
  cat "$LOG_DIR/$1.log"
  step_result=""
  if [[ -f $LOG_DIR/$1.summary ]]; then
    while IFS= read -r line; do
      step_result+="$line; "
      count "$line"
    done <"$LOG_DIR/$1.summary"
  fi
  step_result+="${waited_seconds}s in the background"
  if [[ -f $LOG_DIR/$1.queued ]]; then
    step_result+=", $(cat "$LOG_DIR/$1.queued")s of them queued behind other jobs"
  fi
  if ((rc != 0)); then
    echo "background job $1 failed (exit $rc)" >&2
    return "$rc"
  fi
}

# summarise: inside a background job, keeps the result of the test run just ended for `await` to count.
summarise() {
  echo "$step_result" >>"$LOG_DIR/$job_name.summary"
}

# Ends the background jobs still running, with every process they started.
stop_background() {
  local pid
  for pid in "${background_pids[@]}"; do
    kill_tree "$pid"
  done
}

kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    kill_tree "$child"
  done
  kill "$1" 2>/dev/null || true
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

# The llama.cpp pin the requirements name, else the default when SORVEX_LLAMA_WHEEL=1; empty when not wanted.
llama_pin() {
  local pin
  [[ ${SORVEX_LLAMA_WHEEL:-} == 0 ]] && return
  pin=$(grep -hoE '^llama-cpp-python==[^ ;#]+' requirements/*.txt 2>/dev/null | head -n 1 || true)
  if [[ -z $pin && ${SORVEX_LLAMA_WHEEL:-} == 1 ]]; then pin=$LLAMA_DEFAULT_PIN; fi
  echo "$pin"
}

# Builds the llama.cpp wheel into the wheel cache unless it is there (scripts/models.sh, shared with
# scripts/quickstart.sh).
build_llama_wheel() {
  ensure_llama_wheel "$(find_python "$MAIN_PYTHON")" "${1#*==}"
}

# make_venv X.Y REQUIREMENTS...: creates .venv/X.Y if missing and installs the pinned packages whenever the
# requirements files have changed since the last install into it. pip finds the locally built wheels in the
# wheel cache.
make_venv() {
  make_venv_at "$root/.venv/$1" "$@"
}

# make_venv_at DIR X.Y REQUIREMENTS...: the same for a venv of Python X.Y in DIR.
make_venv_at() {
  local venv=$1 version=$2 stamp
  shift 2
  stamp=$(cat "$@")
  if [[ ! -x $venv/bin/python ]]; then
    "$(find_python "$version")" -m venv "$venv"
  fi
  if [[ -f $venv/.installed-requirements && $stamp == "$(cat "$venv/.installed-requirements")" ]]; then
    echo "$venv is up to date with $*"
  else
    if [[ -n ${llama:-} ]] && grep -qE '^llama-cpp-python==' "$@"; then
      echo "waiting for the llama.cpp wheel"
      wait_for llama-wheel || { cat "$LOG_DIR/llama-wheel.log"; return 1; }
    fi
    local files=()
    for f in "$@"; do files+=(-r "$f"); done
    "$venv/bin/pip" install -q --find-links "$WHEEL_CACHE" "${files[@]}"
    printf '%s' "$stamp" >"$venv/.installed-requirements"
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
  # The oldest CMake the tests build with is the one CMakeLists.txt and pyproject.toml declare as the minimum.
  local oldest declared required
  oldest=$(grep -oE '^cmake==[0-9]+\.[0-9]+' requirements/cmake-oldest.txt | cut -d= -f3)
  declared=$(grep -oE '^cmake\.version = ">=[0-9.]+"' pyproject.toml | grep -oE '[0-9]+\.[0-9]+')
  required=$(grep -oE '^cmake_minimum_required\(VERSION [0-9.]+' CMakeLists.txt | grep -oE '[0-9]+\.[0-9]+')
  [[ -n $oldest && $oldest == "$declared" && $oldest == "$required" ]] || {
    echo "requirements/cmake-oldest.txt pins cmake ${oldest:-?}.*, but pyproject.toml's cmake.version declares" \
      ">=${declared:-?} and CMakeLists.txt's cmake_minimum_required ${required:-?}: keep the three the same" >&2
    return 1
  }
  echo "requirements/cmake-oldest.txt pins CMake $oldest, the minimum that CMakeLists.txt and pyproject.toml declare"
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

# cmake_build CMAKE VENV BUILD_DIR CMAKE_ARGS...: configures and builds with the given cmake and the venv's
# Python, pybind11 and ninja. Warnings are errors here (not in a user's pip install).
cmake_build() {
  local cmake=$1 venv=$2 dir=$3
  shift 3
  "$cmake" --version | head -n 1
  "$cmake" -S . -B "$dir" -G Ninja -Wno-unused-cli \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    -DSORVEX_WERROR=ON \
    "$@"
  "$cmake" --build "$dir"
}

# variant_tests VENV BUILD_DIR [VAR=VALUE...]: the test suite (without the torch-backed tests) against the
# module in BUILD_DIR, with the given environment. Folders with no tests yet are skipped.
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
  run_pytest 1 env "$@" PYTHONPATH="$root/$dir" "$venv/bin/pytest" --capture=sys "${VARIANT_PYTEST_ARGS[@]}" \
    "${paths[@]}"
}

# ---- lint ---------------------------------------------------------------------------------------------------------

# ruff over tests/, bench/, examples/ and scripts/ (pyproject's [tool.ruff]); every folder of Python files under
# tests/ is a package, so test modules in different folders may share a file name.
lint() {
  local dir missing=()
  "$main_venv/bin/ruff" check --no-cache .
  while IFS= read -r dir; do
    [[ -f $dir/__init__.py ]] || missing+=("$dir")
  done < <(find tests -name __pycache__ -prune -o -name '*.py' -printf '%h\n' | sort -u)
  if ((${#missing[@]})); then
    printf 'test folders without __init__.py: %s\n' "${missing[@]}" >&2
    return 1
  fi
  # Test helpers are reached by relative imports (from .application.adapters import ...): the folders under
  # tests/python are subpackages, not top-level modules.
  local folders
  folders=$(find tests/python -mindepth 1 -maxdepth 1 -type d ! -name __pycache__ -printf '%f|')
  if grep -rnE "^\s*(from|import) (${folders%|})\b" --include='*.py' tests; then
    echo "import test helpers relatively (from .folder.module import ...), as above" >&2
    return 1
  fi
  echo "every test folder is a package, reached by relative imports"
  # The module is a unity build: a file's private names live in `namespace { namespace SORVEX_UNIT {`, never
  # in a bare anonymous namespace or as file-level statics, which would meet another file's in one batch.
  local bare statics
  bare=$(grep -rnE -A1 '^namespace \{$' --include='*.cpp' src/runtime src/sorvex | grep -E '\.cpp-[0-9]+-' |
    grep -vE '\.cpp-[0-9]+-namespace SORVEX_UNIT \{$' || true)
  statics=$(grep -rnE '^static ' --include='*.cpp' src/runtime src/sorvex || true)
  if [[ -n $bare$statics ]]; then
    printf '%s\n' "$bare" "$statics" | sed '/^$/d' >&2
    echo "keep a module file's private names in namespace { namespace SORVEX_UNIT { ... } }, as above" >&2
    return 1
  fi
  echo "module files keep their private names in their own namespace"
}

# ---- main variant: Python 3.11, the installed package -----------------------------------------------------------

main_venv=$root/.venv/$MAIN_PYTHON
main_site=$main_venv/lib/python$MAIN_PYTHON/site-packages
main_build=build/pip-py$MAIN_PYTHON

main_install() {
  check_build_pins
  # A persistent build folder of its own (a user's pip install builds in a temporary one), which also builds
  # the C++ unit tests for ctest; warnings are errors here.
  "$main_venv/bin/pip" install --no-build-isolation --config-settings=build-dir="$main_build" \
    --config-settings=cmake.define.SORVEX_BUILD_TESTS=ON --config-settings=cmake.define.SORVEX_WERROR=ON .
  check_import "$main_site" "$main_venv/bin/python"
}

# The stubs shipped in the wheel must match what the built module defines, and type-check.
main_stubs() {
  (cd / && "$main_venv/bin/python" "$root/scripts/gen_stubs.py" --check)
  [[ -f $main_site/sorvex/py.typed && -f $main_site/sorvex/__init__.pyi ]] || {
    echo "the installed package has no stubs in $main_site/sorvex" >&2
    return 1
  }
  # The typed usage program against the installed stubs, then the stubs themselves.
  "$main_venv/bin/mypy" --strict --cache-dir build/mypy-cache tests/typecheck/usage.py
  (cd stubs && "$main_venv/bin/mypy" --strict --cache-dir ../build/mypy-cache-stubs -p sorvex)
  step_result="stubs match the build, mypy --strict clean"
}

main_pytest() {
  local args=("$@")
  ((${#args[@]})) || args=(tests/python)
  run_pytest 0 "$main_venv/bin/pytest" "${args[@]}"
}

# ---- the other variants' builds, one after another in the background ----------------------------------------

# build_variant AFTER VENV_JOB CMAKE VENV BUILD_DIR CMAKE_ARGS...: waits for the build before it (AFTER) and the
# venv job (either may be empty), then builds with the given cmake (cmake_build).
build_variant() {
  local after=$1 venv_job=$2
  shift 2
  if [[ -n $after ]]; then wait_for "$after" || true; fi
  if [[ -n $venv_job ]]; then
    wait_for "$venv_job" || {
      echo "its venv failed: see build/logs/$venv_job.log"
      return 1
    }
  fi
  echo $((SECONDS - started)) >"$LOG_DIR/$job_name.queued"
  cmake_build "$@"
}

# The other interpreters: -O1 with pybind11's link-time optimisation, which merges the template code that every
# module file instantiates before optimising it once.
variant_cmake_args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG")
# AddressSanitizer and pybind11's debug checks in one build: -O1 with line tables only (optimised code still
# instrumented, readable reports, about 60% of the cost of -O2 -g) and without NDEBUG.
debug_asan_cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
  -DSORVEX_SANITIZE=address -DSORVEX_BUILD_TESTS=ON)

# ---- the background lane's test runs ---------------------------------------------------------------------------

# The debug-asan build's C++ tests and suite, once that build is done.
debug_asan_checks() {
  wait_for build-debug-asan || {
    echo "the debug-asan build failed: see build/logs/build-debug-asan.log"
    return 1
  }
  run_ctest build/py3.11-debug-asan "$oldest_cmake_venv"
  summarise
  variant_tests "$main_venv" build/py3.11-debug-asan "${asan_env[@]}"
  summarise
}

# An interpreter's suite in the background lane, once the debug-asan checks have ended (whatever their outcome:
# the foreground reports it) and its build is done.
lane_variant_tests() {
  local v=$1
  wait_for tests-debug-asan || true
  wait_for "build-py$v" || {
    echo "its build failed: see build/logs/build-py$v.log"
    return 1
  }
  echo $((SECONDS - started)) >"$LOG_DIR/$job_name.queued"
  variant_tests "$root/.venv/$v" "build/py$v"
  summarise
}

# ---- run ----------------------------------------------------------------------------------------------------------

rm -rf "$LOG_DIR"
run_step "apt packages" install_apt_packages
# PostgreSQL with the pgvector extension, for the PostgreSQL vector store's tests (its own script).
run_step "postgresql + pgvector" bash scripts/install_pgvector.sh

current_step="find Python $MAIN_PYTHON"
[[ -n $(find_python "$MAIN_PYTHON") ]] || {
  echo "Python $MAIN_PYTHON is required for the main variant" >&2
  exit 1
}

others=()
if ((quick == 0)); then
  for v in "${OTHER_PYTHONS[@]}"; do
    if [[ -z $(find_python "$v") ]]; then
      step_lines+=("$(printf '%6s   %s' - "py$v: not installed, skipped")")
    else
      others+=("$v")
    fi
  done
fi

current_step="background jobs"
llama=$(llama_pin)
if [[ -n $llama ]]; then background llama-wheel build_llama_wheel "$llama"; fi
for v in "${others[@]}"; do
  background "venv-$v" make_venv "$v" "${OTHER_REQUIREMENTS[@]}"
done
if ((quick == 0)); then
  background venv-cmake-oldest make_venv_at "$oldest_cmake_venv" "$MAIN_PYTHON" "${OLDEST_CMAKE_REQUIREMENTS[@]}"
fi

run_step "venv $MAIN_PYTHON" make_venv "$MAIN_PYTHON" "${MAIN_REQUIREMENTS[@]}"
run_step "lint (ruff, test packages)" lint
run_step "main: pip install . (with the C++ tests)" main_install

if ((quick == 0)); then
  # The interpreter is not built with ASan, so the runtime is preloaded, and libstdc++ with it: the interpreter
  # does not link libstdc++, and ASan finds the C++ throw it intercepts only if libstdc++ is there when it starts.
  # Leak checks are off for Python (the interpreter keeps memory until exit by design); PYTHONMALLOC=malloc hands
  # every object allocation to ASan, so a use of a freed Python object from C++ is caught.
  current_step="debug-asan: runtime libraries"
  asan_libs="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  for lib in $asan_libs; do
    [[ -f $lib ]] || { echo "g++ has no $lib" >&2; exit 1; }
  done
  asan_env=(LD_PRELOAD="$asan_libs" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 PYTHONMALLOC=malloc)

  # Two lanes. The background one builds the other variants one after another, then runs the debug-asan
  # checks, then the last other interpreter's suite (lane_variant); the foreground runs the main suite, then the
  # other interpreters' suites as their builds are ready. Each lane's suites take about as long as the other's.
  previous=""
  for v in "${others[@]}"; do
    background "build-py$v" build_variant "$previous" "venv-$v" "$root/.venv/$v/bin/cmake" "$root/.venv/$v" \
      "build/py$v" "${variant_cmake_args[@]}"
    previous=build-py$v
  done
  background build-debug-asan build_variant "$previous" venv-cmake-oldest "$oldest_cmake_venv/bin/cmake" \
    "$main_venv" build/py3.11-debug-asan "${debug_asan_cmake_args[@]}"
  background tests-debug-asan debug_asan_checks
  lane_variant=""
  if ((${#others[@]})); then
    lane_variant=${others[-1]}
    background "tests-py$lane_variant" lane_variant_tests "$lane_variant"
  fi
fi

run_step "main: stubs and mypy" main_stubs
run_step "main: C++ tests (ctest)" run_ctest "$main_build" "$main_venv"
run_step "main: pytest ${*:-tests/python}" main_pytest "$@"

if ((quick == 0)); then
  for v in "${others[@]}"; do
    run_step "venv $v" await "venv-$v"
    run_step "py$v: build" await "build-py$v"
    [[ $v == "$lane_variant" ]] && continue  # its suite runs in the background lane
    run_step "py$v: tests" variant_tests "$root/.venv/$v" "build/py$v"
  done
  run_step "venv cmake-oldest" await venv-cmake-oldest
  run_step "debug-asan: build (CMake $(grep -oE '^cmake==[0-9.]+' requirements/cmake-oldest.txt | cut -d= -f3))" await build-debug-asan
  run_step "debug-asan: C++ tests and suite (background)" await tests-debug-asan
  if [[ -n $lane_variant ]]; then
    run_step "py$lane_variant: tests (background)" await "tests-py$lane_variant"
  fi
fi
