# OrvexPanel --check-display where no window system can be reached: status 1 and one line that
# says why, not an abort.
#   cmake -DPANEL=.../OrvexPanel -P without_display.cmake
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
set(ENV{QT_QPA_PLATFORM} xcb)
execute_process(COMMAND ${PANEL} --check-display RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status STREQUAL "1" OR NOT errors MATCHES "^OrvexPanel: cannot reach the window system: [^\n]+\n$")
  message(FATAL_ERROR "--check-display without a display: status ${status}, said:\n${output}${errors}")
endif()
message(STATUS "without a display the panel said: ${errors}")
