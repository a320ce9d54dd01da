# The Firebird engine reads a small part of its ICU data file (a sixth of 31 MB): the build makes
# a copy with only those items (cmake/icu-data-keep.txt), which goes beside the program in the
# build, for the tests, and in the package. Sets VELQ_ICU_DATA to that copy, and makes the target
# velq_icu_data that writes it; empty where the runtime holds no ICU data file.

set(VELQ_ICU_DATA "")
file(GLOB velq_icu_data_source "${VELQ_FIREBIRD_RUNTIME}/icudt*.dat")
if(velq_icu_data_source)
    list(GET velq_icu_data_source 0 velq_icu_data_source)
    get_filename_component(velq_icu_data_name "${velq_icu_data_source}" NAME)
    set(VELQ_ICU_DATA ${CMAKE_BINARY_DIR}/icu-data/${velq_icu_data_name})
    add_custom_command(
        OUTPUT ${VELQ_ICU_DATA}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${velq_icu_data_source} -DOUTPUT=${VELQ_ICU_DATA}
                -DKEEP=${CMAKE_CURRENT_LIST_DIR}/icu-data-keep.txt -P ${CMAKE_CURRENT_LIST_DIR}/TrimIcuData.cmake
        DEPENDS ${velq_icu_data_source} ${CMAKE_CURRENT_LIST_DIR}/icu-data-keep.txt
                ${CMAKE_CURRENT_LIST_DIR}/TrimIcuData.cmake
        COMMENT "Keeping the engine's part of ${velq_icu_data_name}"
        VERBATIM)
    add_custom_target(velq_icu_data DEPENDS ${VELQ_ICU_DATA})
endif()
