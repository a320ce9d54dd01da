# What the Windows package holds beyond the program, its template database and its Firebird
# runtime: the notices of every component inside it, and what the LGPL asks of a program linked
# statically with Qt. packaging/windows/package makes the zip (CPack).

# The notices, from the copyright files of Debian's own packages of the same sources; ICU's is its
# own LICENSE with the notices of the third parties inside its data (libicu-dev).
set(velq_notices
    "Qt 6 (qtbase)|/usr/share/doc/libqt6core6/copyright|Qt6"
    "Firebird 3 (client, engine, intl, under the IPL and IDPL)|/usr/share/doc/libfbclient2/copyright|Firebird"
    "ICU 72 (its data kept to the collations and converters the engine uses: no dictionaries)|/usr/share/icu/72.1/LICENSE|ICU"
    "libxml2|/usr/share/doc/libxml2/copyright|libxml2"
    "SQLite|/usr/share/doc/libsqlite3-0/copyright|SQLite"
    "libtommath (inside the Firebird engine)|/usr/share/doc/libtommath1/copyright|libtommath"
    "GCC run-time libraries (libgcc, libstdc++, under the GCC Runtime Library Exception)|/usr/share/doc/gcc-mingw-w64-base/copyright|GCC-runtime"
    "MinGW-w64 run-time and winpthreads|/usr/share/doc/mingw-w64-common/copyright|MinGW-w64"
    "GNU Lesser General Public License 3 (Qt)|/usr/share/common-licenses/LGPL-3|LGPL-3"
    "GNU General Public License 3 (which the LGPL 3 builds on)|/usr/share/common-licenses/GPL-3|GPL-3")
set(velq_notice_index "Components inside this package and their licence notices:\r\n\r\n")
foreach(entry IN LISTS velq_notices)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 what)
    list(GET parts 1 file)
    list(GET parts 2 name)
    if(NOT EXISTS "${file}")
        message(WARNING "No licence notice at ${file}: the package will lack ${name}.txt")
        continue()
    endif()
    configure_file("${file}" "${CMAKE_BINARY_DIR}/licenses/${name}.txt" COPYONLY)
    string(APPEND velq_notice_index "  ${name}.txt  ${what}\r\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/licenses/README.txt "${velq_notice_index}")
install(DIRECTORY ${CMAKE_BINARY_DIR}/licenses/ DESTINATION ${VELQ_PROGRAM_DESTINATION}/licenses)

# Qt is linked into the program statically, under the LGPL 3: everything else that the program's
# link takes ships too, with relink.sh that links it again with a Qt of their own
# (relink/README.txt says how). The workers link no Qt nor anything else under the LGPL, so they
# need none; the program links the conversion worker's library as well, though none of its SQLite
# part.
install(FILES $<TARGET_OBJECTS:VelqMigrate> $<TARGET_FILE:velq_gui> $<TARGET_FILE:velq_core>
              $<TARGET_FILE:velq_convert> $<TARGET_FILE:velq_copy> $<TARGET_FILE:LibXml2::LibXml2>
        DESTINATION ${VELQ_PROGRAM_DESTINATION}/licenses/relink)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/cmake/relink.sh DESTINATION ${VELQ_PROGRAM_DESTINATION}/licenses/relink)
configure_file(${PROJECT_SOURCE_DIR}/cmake/relink.txt.in ${CMAKE_BINARY_DIR}/relink/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/relink/README.txt DESTINATION ${VELQ_PROGRAM_DESTINATION}/licenses/relink)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME VelqMigrate)
set(CPACK_PACKAGE_VENDOR Tallowmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME VelqMigrate-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY TRUE)
include(CPack)
