# Cross-building for 64-bit Windows with MinGW-w64 (posix thread model) against the SDK that
# packaging/windows/build-sdk makes: static Qt, libxml2, SQLite, GoogleTest, the Firebird client
# headers and its run-time loader.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake
#
# The SDK is -DVELQ_WINDOWS_SDK=..., else $VELQ_WINDOWS_SDK, else the cache folder that the
# scripts unpack or build it into (packaging/windows/sdk prints it). Qt's host tools (moc, uic,
# rcc) are Debian's, of the same Qt version. Programs link -static, so none needs a DLL beside it;
# ctest runs them through Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_velq_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_velq_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velq_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_velq_triple}-windres)
set(CMAKE_AR /usr/bin/${_velq_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_velq_triple}-ranlib CACHE FILEPATH "")

if(NOT VELQ_WINDOWS_SDK)
    if(NOT "$ENV{VELQ_WINDOWS_SDK}" STREQUAL "")
        set(VELQ_WINDOWS_SDK "$ENV{VELQ_WINDOWS_SDK}")
    elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
        set(VELQ_WINDOWS_SDK "$ENV{XDG_CACHE_HOME}/velq-windows-sdk/prefix")
    else()
        set(VELQ_WINDOWS_SDK "$ENV{HOME}/.cache/velq-windows-sdk/prefix")
    endif()
endif()
# try_compile projects read this file again; they get the same SDK.
set(ENV{VELQ_WINDOWS_SDK} "${VELQ_WINDOWS_SDK}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQ_WINDOWS_SDK)

set(CMAKE_FIND_ROOT_PATH "${VELQ_WINDOWS_SDK}" /usr/${_velq_triple})
set(CMAKE_PREFIX_PATH "${VELQ_WINDOWS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(QT_HOST_PATH "/usr" CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/x86_64-linux-gnu/cmake" CACHE PATH "")

# FindLibXml2 and FindSQLite3 ask pkg-config, which must see only the SDK.
set(ENV{PKG_CONFIG_LIBDIR} "${VELQ_WINDOWS_SDK}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Build steps that run a built program (the template database, test discovery) and ctest go
# through Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/wine-run" ABSOLUTE)
endif()
