# Sourced by the Windows scripts that unpack an archive of one folder: the SDK, the Firebird
# runtime, the package's zip.

# unpack_into_place ARCHIVE DEST: the archive's one top folder becomes DEST, replacing what was
# there. It is unpacked beside DEST and renamed into place, so a run cut short never leaves half a
# folder where a whole one is looked for.
unpack_into_place() {
    local archive dest beside top
    archive=$(realpath "$1") || return 1
    dest=$(realpath -m "$2")
    beside="$(dirname "$dest")/.$(basename "$dest").unpacking"
    rm -rf "$beside"
    mkdir -p "$beside"
    # cmake's tar reads the zip as well as the tarballs.
    if ! (cd "$beside" && cmake -E tar xf "$archive"); then
        rm -rf "$beside"
        echo "unpack: could not unpack $archive" >&2
        return 1
    fi
    top=$(find "$beside" -mindepth 1 -maxdepth 1)
    if [ "$(printf '%s\n' "$top" | wc -l)" -ne 1 ] || [ ! -d "$top" ]; then
        rm -rf "$beside"
        echo "unpack: $archive does not hold one folder at its top" >&2
        return 1
    fi
    rm -rf "$dest"
    mv "$top" "$dest"
    rm -rf "$beside"
}
