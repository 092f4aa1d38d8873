# Third-party dependencies, all from Debian packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(TBB REQUIRED)
if(ZOV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZOV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
# Unicode character properties (White_Space, Alphabetic) of the transcript's language header.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

# BLAKE3: the portable C sources shipped with the Rust crate package, compiled here.
file(GLOB ZOV_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT ZOV_BLAKE3_DIRS)
list(GET ZOV_BLAKE3_DIRS -1 ZOV_BLAKE3_DIR)
if(NOT EXISTS ${ZOV_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found (librust-blake3-dev)")
endif()
add_library(zov_blake3 STATIC
  ${ZOV_BLAKE3_DIR}/blake3.c ${ZOV_BLAKE3_DIR}/blake3_dispatch.c ${ZOV_BLAKE3_DIR}/blake3_portable.c)
target_compile_definitions(zov_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
target_include_directories(zov_blake3 SYSTEM PUBLIC ${ZOV_BLAKE3_DIR})

# Interpreter with numpy and cbor2 for the independent references of tests.
set(ZOV_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with numpy for test references")
