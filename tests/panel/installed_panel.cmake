# The installed panel finds its library through its RUNPATH, and without the library it ends with
# the loader's message and status 1.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=... -P installed_panel.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "install into ${PREFIX} failed")
endif()
set(panel ${PREFIX}/bin/OrvexPanel)

# 17 virtual devices are more than the library takes: its answer shows that it was found and called.
execute_process(COMMAND ${panel} --simulate=17 RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
if(NOT status EQUAL 2 OR NOT errors MATCHES "17 virtual devices: -9, invalid argument")
  message(FATAL_ERROR "installed panel with its library: status ${status}, said:\n${errors}")
endif()

# A copy of the library somewhere on the loader's own paths would be found instead.
execute_process(COMMAND ldconfig -p OUTPUT_VARIABLE cache ERROR_QUIET)
if(cache MATCHES "libOrvex\\.so\\.0 ")
  message("SKIP: a libOrvex.so is installed system-wide, so it cannot be missing")
  return()
endif()
file(GLOB libraries ${PREFIX}/${LIBDIR}/libOrvex.so*)
file(REMOVE ${libraries})
execute_process(COMMAND ${panel} RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
if(NOT status EQUAL 1 OR NOT errors MATCHES "libOrvex\\.so\\.0: cannot open shared object file")
  message(FATAL_ERROR "installed panel without its library: status ${status}, said:\n${errors}")
endif()
message(STATUS "without its library the panel said: ${errors}")
