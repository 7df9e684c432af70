# Sourced by scripts/bootstrap and scripts/test: the one place that turns their
# leading options into the environment, the interpreter and the build folder.
#
#   --sanitize     build with AddressSanitizer and UndefinedBehaviorSanitizer
#                  into a build folder of its own (build-sanitize/)
#   --oldest       the environment with the oldest supported runtime
#                  dependencies (constraints-oldest.txt), built into build-oldest/
#   --python X.Y   the installed interpreter X.Y (pythonX.Y on PATH, or pyenv's
#                  version X.Y) in an environment of its own, built into build-X.Y/
#
# Environments sit in the user's cache folder, so that every clone on this
# machine shares them: venv (or VEXO_VENV), venv-oldest (or VEXO_OLDEST_VENV),
# venv-X.Y (or VEXO_VENV_X_Y, for example VEXO_VENV_3_12).
#
# read_options sets venv, build, python (the command that creates the
# environment), runtime (the runtime requirements), sanitize and cmake_flags,
# and options_read: how many leading arguments were options.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vexo_utils"

read_options() {
    local oldest=false version="" suffix=""
    sanitize=false
    options_read=0
    while [ $# -gt 0 ]; do
        case "$1" in
            --sanitize) sanitize=true ;;
            --oldest) oldest=true ;;
            --python)
                if [[ ! "${2:-}" =~ ^[0-9]+\.[0-9]+$ ]]; then
                    echo "$(basename "$0"): --python takes a version such as 3.12" >&2
                    exit 2
                fi
                version="$2"
                shift
                options_read=$((options_read + 1))
                ;;
            *) break ;;
        esac
        shift
        options_read=$((options_read + 1))
    done
    if $oldest && [ -n "$version" ]; then
        echo "$(basename "$0"): --oldest runs on the default interpreter only, not with --python" >&2
        exit 2
    fi

    venv="${VEXO_VENV:-$cache/venv}"
    python=("${PYTHON:-python3}")
    runtime="$root/requirements.txt"
    cmake_flags=(-DCMAKE_BUILD_TYPE=Release)
    if $sanitize; then
        suffix+="-sanitize"
        local sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
        cmake_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                     "-DCMAKE_CXX_FLAGS=$sanitizers"
                     "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined")
    fi
    if $oldest; then
        suffix+="-oldest"
        venv="${VEXO_OLDEST_VENV:-$cache/venv-oldest}"
        runtime="$root/constraints-oldest.txt"
    fi
    if [ -n "$version" ]; then
        suffix+="-$version"
        local override="VEXO_VENV_${version/./_}"
        venv="${!override:-$cache/venv-$version}"
        # A pyenv shim runs pythonX.Y only for the version it is told.
        python=(env "PYENV_VERSION=$version" "python$version")
    fi
    build="$root/build$suffix"
}
