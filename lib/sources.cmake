# The library's sources, for the library (lib/CMakeLists.txt) and for the fuzz targets, which
# build them on their own (fuzz/CMakeLists.txt): the exports and the parts they call, the
# transport backends, and the virtual device.
set(ORVEX_LIBRARY_SOURCES
    exports.cpp sim_exports.cpp
    calibration.cpp calibration_math.cpp clock_search.cpp commands.cpp data_endpoint.cpp decoder.cpp device.cpp
    device_table.cpp environment.cpp fork_handlers.cpp index_life.cpp library_info.cpp opening.cpp
    record_kernels.cpp ring_exchange.cpp sample_clock.cpp stamp_clocks.cpp stamp_line.cpp stamp_log.cpp stream.cpp streaming.cpp
    reader_priority.cpp transfer_size.cpp
    usb/device_source.cpp usb/failure_note.cpp usb/libusb_backend.cpp usb/libusb_context.cpp usb/libusb_endpoint.cpp
    usb/virtual_backend.cpp usb/virtual_devices.cpp usb/virtual_endpoints.cpp
    sim/byte_fifo.cpp sim/firmware_model.cpp sim/gaussian_noise.cpp sim/record_generator.cpp sim/sim_bus.cpp
    sim/sine_wave.cpp
    sim/clock_group.cpp sim/shared_wave.cpp)
list(TRANSFORM ORVEX_LIBRARY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)

# The test seam (testing/seam.h): built into the tests, the fuzz targets and the benchmarks, not
# into the library.
set(ORVEX_SEAM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/seam.cpp)
