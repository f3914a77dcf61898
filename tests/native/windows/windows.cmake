# The native tests on Windows.  The recording test host plays R's DLL: it is
# built as R.dll and the library imports intpr_ and rchkusr_ from it, as it
# imports them from R.dll inside R.  The ELF exports test gives way to the
# Windows one.
set_target_properties(quorvel_testhost PROPERTIES OUTPUT_NAME R PREFIX "")
target_link_libraries(quorvel PRIVATE quorvel_testhost)
target_sources(quorvel_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/exports_windows_test.cpp)
# MinGW's <cmath> defines M_PI only on request in strict ISO mode.
target_compile_definitions(quorvel_tests PRIVATE _USE_MATH_DEFINES)
# The host exports all of its own symbols (MinGW's default without a .def
# file), but none of the statically linked GCC run time's.
target_link_options(quorvel_testhost PRIVATE -Wl,--exclude-libs=libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a:libpthread.a)
# The names the export table must hold, from the one list (the ELF exports
# test pins that list to the 24 names).
execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/tools/exports.sh names ${QUORVEL_MAP}
  OUTPUT_VARIABLE _names OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _names_status)
if(NOT _names_status EQUAL 0)
  message(FATAL_ERROR "tools/exports.sh could not read ${QUORVEL_MAP}")
endif()
string(REGEX REPLACE "([^\n]+)" "\"\\1\"," _names "${_names}")
file(WRITE ${PROJECT_BINARY_DIR}/windows/export_names.inc "${_names}\n")
target_include_directories(quorvel_tests PRIVATE ${PROJECT_BINARY_DIR}/windows)
