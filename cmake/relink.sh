#!/bin/sh
# Links VelqMigrate.exe again from the object code in this folder and a static Qt of your own.
#
#   sh relink.sh QT_PREFIX OUTDIR
#
# QT_PREFIX: a static Qt 6.4 for 64-bit Windows built with MinGW-w64 (its lib/ holds
# libQt6Widgets.a and Qt6Widgets.prl, its plugins/ the static plugins). OUTDIR receives
# VelqMigrate.exe. The compiler is $CXX when set, else x86_64-w64-mingw32-g++-posix (Debian's
# MinGW-w64 cross compiler), else g++ (an MSYS2 MINGW64 shell on Windows).
set -eu

if [ $# -ne 2 ]; then
    echo "usage: sh relink.sh QT_PREFIX OUTDIR" >&2
    exit 2
fi
kit=$(cd "$(dirname "$0")" && pwd)
qt=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

if [ -z "${CXX:-}" ]; then
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
        CXX=x86_64-w64-mingw32-g++-posix
    else
        CXX=g++
    fi
fi

# The static plugins that the program's own build links, as type/library/class.
plugins="platforms/qwindows/QWindowsIntegrationPlugin
styles/qwindowsvistastyle/QWindowsVistaStylePlugin"

# Each Qt library and plugin names what it needs in its .prl file, with the Qt prefix as
# $$[QT_INSTALL_...]. Prints one argument a line.
prl_libraries() {
    [ -f "$1" ] || { echo "relink.sh: $1 is missing: is $qt a static Qt?" >&2; exit 1; }
    sed -n 's/^QMAKE_PRL_LIBS = //p' "$1" | tr ' ' '\n' | sed -e '/^$/d' \
        -e "s|\\\$\\\$\\[QT_INSTALL_LIBS\\]|$qt/lib|" \
        -e "s|\\\$\\\$\\[QT_INSTALL_PLUGINS\\]|$qt/plugins|" \
        -e "s|\\\$\\\$\\[QT_INSTALL_PREFIX\\]|$qt|"
}

# Arguments are collected one a line, so that folder names may hold blanks.
arguments=$(mktemp)
trap 'rm -f "$arguments"' EXIT
{
    for object in "$kit"/*.obj "$kit"/*.res; do
        echo "$object"
    done
    # A plugin's init object registers it with Qt; without the platform's, the window cannot open.
    echo "$plugins" | while IFS=/ read -r type library class; do
        init=$(ls "$qt/plugins/$type"/objects-*/"${class}_init/${class}_init.cpp.obj" 2>/dev/null | head -n 1)
        [ -n "$init" ] || { echo "relink.sh: no ${class}_init object under $qt/plugins/$type" >&2; exit 1; }
        echo "$init"
    done
    echo "-Wl,--start-group"
    for library in libvelq_gui.a libvelq_core.a libvelq_convert.a libvelq_copy.a libxml2.a; do
        echo "$kit/$library"
    done
    echo "$plugins" | while IFS=/ read -r type library class; do
        prl_libraries "$qt/plugins/$type/$library.prl"
    done
    prl_libraries "$qt/lib/Qt6Widgets.prl"
    echo "-Wl,--end-group"
    echo "-lmingw32"
    echo "$qt/lib/libQt6EntryPoint.a"
    prl_libraries "$qt/lib/Qt6EntryPoint.prl"
    for library in psapi version shell32 kernel32 user32 gdi32 winspool ole32 oleaut32 uuid comdlg32 advapi32 ntdll; do
        echo "-l$library"
    done
} >"$arguments"

# The program's own link: a window program, everything static. Several .prl files name the same
# resource objects, which may be linked once only.
set -- -static -mwindows -s -Wl,--gc-sections -o "$out/VelqMigrate.exe"
while IFS= read -r argument; do
    set -- "$@" "$argument"
done <<EOF_ARGUMENTS
$(awk '!/\.obj$/ || !seen[$0]++' "$arguments")
EOF_ARGUMENTS
"$CXX" "$@"
echo "$out/VelqMigrate.exe"
