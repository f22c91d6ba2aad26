# The sanitizer builds: their compile and link flags, and the options their tests run with. Used
# by the tests' variants (lib/, tests/) and by the fuzz targets (fuzz/).
set(ORVEX_ASAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(ORVEX_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
set(ORVEX_ASAN_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
set(ORVEX_TSAN_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
