# Sourced by the scripts that name the version folders. Reads version.env, which the build reads
# too, and sets
#   VELQ_VERSION, VELQ_PREVIOUS_VERSION   as written there (6.6.0.29, 6.5.2)
#   VELQ_TAG, VELQ_PREVIOUS_TAG           their folder tags: major, minor and release joined
velq_version_file="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/version.env"

velq_version_of() {
    local version
    version=$(sed -n "s/^$1=//p" "$velq_version_file")
    if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(\.[0-9]+)?$ ]]; then
        echo "$velq_version_file: no version in $1 (\"$version\")" >&2
        return 1
    fi
    printf '%s\n' "$version"
}

VELQ_VERSION=$(velq_version_of VELQ_VERSION)
VELQ_PREVIOUS_VERSION=$(velq_version_of VELQ_PREVIOUS_VERSION)
VELQ_TAG=$(printf '%s' "$VELQ_VERSION" | awk -F. '{print $1 $2 $3}')
VELQ_PREVIOUS_TAG=$(printf '%s' "$VELQ_PREVIOUS_VERSION" | awk -F. '{print $1 $2 $3}')
