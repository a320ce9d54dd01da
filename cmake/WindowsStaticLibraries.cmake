# The SDK's static libxml2 marks every function of its API for export (a -export: directive in
# each object), so a program linking it exported 1,448 symbols that nothing imports. The build
# links a copy without those directives (they are the objects' only .drectve content).

get_target_property(velq_libxml2 LibXml2::LibXml2 IMPORTED_LOCATION)
if(velq_libxml2 AND velq_libxml2 MATCHES "\\.a$")
    set(velq_libxml2_copy ${CMAKE_BINARY_DIR}/static-libraries/libxml2.a)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/static-libraries)
    execute_process(
        COMMAND ${CMAKE_OBJCOPY} --remove-section=.drectve ${velq_libxml2} ${velq_libxml2_copy}
        RESULT_VARIABLE velq_objcopy_status)
    if(NOT velq_objcopy_status EQUAL 0)
        message(FATAL_ERROR "Could not copy ${velq_libxml2} without its export directives")
    endif()
    set_target_properties(LibXml2::LibXml2 PROPERTIES IMPORTED_LOCATION ${velq_libxml2_copy})
    # A changed SDK makes the copy again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velq_libxml2})
endif()
