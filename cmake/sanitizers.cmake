# The sanitizer builds: their compile and link flags, and the options their tests run with. Used
# by the tests' variants (lib/, tests/) and by the fuzz targets (fuzz/).
set(ORVEX_ASAN_CHECKS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(ORVEX_TSAN_CHECKS -fsanitize=thread -fno-omit-frame-pointer)
# The tests' sanitized variants compile the library at -O1, the level the sanitizers' authors
# advise, with line tables only (-g1): a report names the same frames (inlined ones too), files
# and lines as with -g, and a debugger shows no local variables; it compiles in half the time of
# -O2 -g. The library's threads stream in real time under the sanitizer, so it keeps -O1's speed.
# ORVEX_ASAN_FLAGS and ORVEX_TSAN_FLAGS are the checks with these.
# The test programs that compile the tool's, the network streams' or the panel's sources anew
# under ASan+UBSan (tests/tools, tests/network, tests/panel) build them, with their own code, at
# -Og -g1 (ORVEX_ASAN_PROGRAM_FLAGS), as the tests' own code is built everywhere: every check is
# the same, in two thirds of the time of -O1 (the header-heavy parsers of options and JSON most).
# The plain variant keeps the build type's flags, and so do the fuzz targets, for their speed.
set(ORVEX_SANITIZED_BUILD_FLAGS -O1 -g1)
set(ORVEX_ASAN_FLAGS ${ORVEX_ASAN_CHECKS} ${ORVEX_SANITIZED_BUILD_FLAGS})
set(ORVEX_TSAN_FLAGS ${ORVEX_TSAN_CHECKS} ${ORVEX_SANITIZED_BUILD_FLAGS})
set(ORVEX_ASAN_PROGRAM_FLAGS ${ORVEX_ASAN_CHECKS} -Og -g1)
set(ORVEX_FUZZ_SANITIZER_FLAGS ${ORVEX_ASAN_CHECKS})
set(ORVEX_ASAN_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
set(ORVEX_TSAN_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
