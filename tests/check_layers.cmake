# The library's folders depend one way: the exports, then the core (lib/), then the transport
# interface (usb/transport.h, usb/device_source.h), then its two backends (lib/usb/), then the
# firmware model (lib/sim/). Only the virtual backend (usb/virtual_*) includes lib/sim/, and
# every folder may include the foundation: orvex.h and orvex_sim.h (the public interface),
# protocol.h (the wire) and immortal.h (process-lifetime storage). The tests, fuzz targets and
# benchmarks see the library's state through the test seam (testing/seam.h): none of them
# reaches device_table.h, stream.h or ring_exchange.h, not even through another header.
#
#   cmake -DSOURCE_DIR=<the project's root> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

set(lib ${SOURCE_DIR}/lib)
set(foundation orvex.h orvex_sim.h protocol.h immortal.h)
set(exports_files exports.cpp sim_exports.cpp)
set(transport_interface usb/transport.h usb/device_source.h usb/failure_note.h)
set(behind_the_seam device_table.h stream.h ring_exchange.h)
# Where a quoted include of a test, fuzz target or benchmark may lie.
set(search_roots ${lib} ${SOURCE_DIR}/tests/support ${SOURCE_DIR}/tests/clock ${SOURCE_DIR}/tests/emulated)

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

# The quoted includes of `file`, as written.
function(quoted_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# --- Inside the library -------------------------------------------------------------------------

file(GLOB_RECURSE library_files RELATIVE ${lib} ${lib}/*.h ${lib}/*.cpp)
foreach(file IN LISTS library_files)
  quoted_includes(${lib}/${file} includes)
  foreach(included IN LISTS includes)
    if(included IN_LIST foundation)
      continue()
    endif()
    string(REGEX MATCH "^(sim|usb|testing)/" included_folder "${included}")
    if(file MATCHES "^sim/")
      if(NOT included MATCHES "^sim/")
        fail("${file} includes ${included}: the firmware model includes only lib/sim/ and the foundation")
      endif()
    elseif(file MATCHES "^usb/")
      if(included MATCHES "^sim/" AND NOT file MATCHES "^usb/virtual_")
        fail("${file} includes ${included}: only the virtual backend includes lib/sim/")
      elseif(NOT included MATCHES "^(usb|sim)/")
        fail("${file} includes ${included}: the transport includes only lib/usb/ and the foundation")
      endif()
    elseif(file MATCHES "^testing/")
      if(included MATCHES "^sim/" OR (included MATCHES "^usb/" AND NOT included IN_LIST transport_interface))
        fail("${file} includes ${included}: the seam stands on the core and the transport interface")
      endif()
    else()
      if(included MATCHES "^sim/")
        fail("${file} includes ${included}: only the virtual backend includes lib/sim/")
      elseif(included MATCHES "^testing/")
        fail("${file} includes ${included}: the library does not build on its test seam")
      elseif(included MATCHES "^usb/" AND NOT included IN_LIST transport_interface)
        if(NOT (file IN_LIST exports_files AND included STREQUAL "usb/virtual_devices.h"))
          fail("${file} includes ${included}: the core reaches the backends only through the transport interface")
        endif()
      endif()
    endif()
  endforeach()
endforeach()

# --- Tests, fuzz targets and benchmarks ------------------------------------------------------------

# The file a quoted include names, as seen from `from_dir`; empty when it lies elsewhere.
function(resolve name from_dir out)
  foreach(root IN ITEMS ${from_dir} ${search_roots})
    if(EXISTS ${root}/${name} AND NOT IS_DIRECTORY ${root}/${name})
      get_filename_component(found ${root}/${name} REALPATH)
      set(${out} ${found} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE client_files ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/fuzz/*.cpp
     ${SOURCE_DIR}/bench/*.cpp)
foreach(client IN LISTS client_files)
  # Everything the client includes, through every header it reaches.
  set(pending ${client})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    get_filename_component(current_dir ${current} DIRECTORY)
    quoted_includes(${current} includes)
    foreach(included IN LISTS includes)
      resolve(${included} ${current_dir} found)
      if(found STREQUAL "" OR found IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${found})
      list(APPEND pending ${found})
      file(RELATIVE_PATH in_lib ${lib} ${found})
      if(in_lib IN_LIST behind_the_seam)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${client})
        fail("${shown} reaches lib/${in_lib}: tests look through testing/seam.h")
      endif()
    endforeach()
  endwhile()
endforeach()

if(failures)
  message(FATAL_ERROR "The include direction is broken:\n${failures}")
endif()
list(LENGTH library_files library_count)
list(LENGTH client_files client_count)
message(STATUS "include direction checked: ${library_count} library files, ${client_count} test, fuzz and bench files")
