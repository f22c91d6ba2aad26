# The library's layers, declared here and held to (docs/architecture.md draws them):
#
# - lib/'s parts (a part is a file pair, name.h with name.cpp) stand on floors. A part includes
#   only parts of lower floors and the foundation: orvex.h and orvex_sim.h (the public
#   interface), protocol.h (the wire) and immortal.h (process-lifetime storage). Every file of
#   lib/ belongs to a declared part.
# - The folders depend one way: lib/'s parts, then the transport interface (usb/transport.h,
#   usb/device_source.h, usb/failure_note.h), then its two backends (lib/usb/), then the firmware
#   model (lib/sim/). Only the virtual backend (usb/virtual_*) includes lib/sim/, and the
#   simulation exports the virtual bus (usb/virtual_devices.h). The test seam (lib/testing/)
#   stands on the parts and the transport interface; nothing in the library includes it.
# - Tests, fuzz targets and benchmarks reach the stateful core only through testing/seam.h and
#   the public headers: none of them reaches a header of the stateful core, directly or through
#   any header it includes (seam.h among them, which therefore includes none). The pure parts,
#   the transport and the firmware model may be tested through their own headers. Every part is
#   declared one or the other.
#
#   cmake -DSOURCE_DIR=<the project's root> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

set(lib ${SOURCE_DIR}/lib)
set(foundation orvex orvex_sim protocol immortal)

# lib/'s parts, floor by floor from the bottom.
set(floors
    "capacities clock_search data_endpoint library_info reader_priority record_kernels stamp_log"
    "calibration_math channel_settings ring_exchange stamp_clocks stamp_line transfer_size"
    "decoder environment index_life"
    "stream"
    "device"
    "commands device_table"
    "fork_handlers sample_clock streaming"
    "calibration opening"
    "exports sim_exports")

# The stateful core: the device and its life, settings and environment, the stream with its rings
# and decoder, the device table, opening, streaming, the commands (with the sample clock's) and
# calibration; the exports stand on it. The rest is pure: plain values in, plain values out.
set(stateful_core calibration channel_settings commands decoder device device_table environment exports
    fork_handlers index_life opening ring_exchange sample_clock sim_exports stream streaming)
set(pure_parts calibration_math capacities clock_search data_endpoint library_info reader_priority record_kernels
    stamp_clocks stamp_line stamp_log transfer_size)

set(transport_interface usb/transport.h usb/device_source.h usb/failure_note.h)
set(exports_files exports.cpp sim_exports.cpp)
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

# --- The declarations ---------------------------------------------------------------------------

set(level 0)
set(parts "")
foreach(floor IN LISTS floors)
  math(EXPR level "${level} + 1")
  string(REPLACE " " ";" floor_parts "${floor}")
  foreach(part IN LISTS floor_parts)
    set(floor_of_${part} ${level})
    list(APPEND parts ${part})
    if(part IN_LIST stateful_core AND part IN_LIST pure_parts)
      fail("${part} is declared both stateful core and pure")
    elseif(NOT part IN_LIST stateful_core AND NOT part IN_LIST pure_parts)
      fail("${part} is declared neither stateful core nor pure")
    endif()
  endforeach()
endforeach()
foreach(part IN LISTS foundation)
  set(floor_of_${part} 0)
endforeach()

# --- Inside the library -------------------------------------------------------------------------

file(GLOB_RECURSE library_files RELATIVE ${lib} ${lib}/*.h ${lib}/*.cpp)
set(core_headers "")
foreach(file IN LISTS library_files)
  get_filename_component(part ${file} NAME_WE)
  if(NOT file MATCHES "/")
    if(NOT DEFINED floor_of_${part})
      fail("lib/${file} belongs to no declared part: give it a floor in check_layers.cmake")
      continue()
    endif()
    if(part IN_LIST stateful_core AND file MATCHES "\\.h$")
      list(APPEND core_headers ${file})
    endif()
  endif()
  quoted_includes(${lib}/${file} includes)
  foreach(included IN LISTS includes)
    get_filename_component(included_part ${included} NAME_WE)
    if(NOT included MATCHES "/" AND included_part IN_LIST foundation)
      continue()
    endif()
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
    elseif(included MATCHES "^sim/")
      fail("${file} includes ${included}: only the virtual backend includes lib/sim/")
    elseif(included MATCHES "^testing/")
      fail("${file} includes ${included}: the library does not build on its test seam")
    elseif(included MATCHES "^usb/")
      if(NOT included IN_LIST transport_interface AND
         NOT (file IN_LIST exports_files AND included STREQUAL "usb/virtual_devices.h"))
        fail("${file} includes ${included}: the core reaches the backends only through the transport interface")
      endif()
    elseif(NOT DEFINED floor_of_${included_part})
      fail("${file} includes ${included}, which belongs to no declared part")
    elseif(NOT included_part STREQUAL part AND NOT floor_of_${included_part} LESS floor_of_${part})
      fail("${file} (floor ${floor_of_${part}}) includes ${included} (floor ${floor_of_${included_part}}): a part includes only the floors below it")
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

file(GLOB_RECURSE client_files ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.c ${SOURCE_DIR}/tests/*.cpp
     ${SOURCE_DIR}/fuzz/*.h ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/bench/*.c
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
      if(in_lib IN_LIST core_headers)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${client})
        fail("${shown} reaches lib/${in_lib}, a header of the stateful core: tests reach it through testing/seam.h")
      endif()
    endforeach()
  endwhile()
endforeach()

if(failures)
  message(FATAL_ERROR "The layers are broken:\n${failures}")
endif()
list(LENGTH parts part_count)
list(LENGTH floors floor_count)
list(LENGTH client_files client_count)
message(STATUS "layers checked: ${part_count} parts on ${floor_count} floors, "
               "${client_count} test, fuzz and bench files outside the stateful core")
